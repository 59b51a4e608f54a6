// The os-release file: lines of NAME=value, the value bare or quoted.
#pragma once

#include <string>
#include <string_view>

namespace kelm::system {

// The value of name in the text of an os-release file, without its quotes
// and escapes; empty when the text does not set it.
std::string osReleaseValue(std::string_view text, std::string_view name);

}  // namespace kelm::system
