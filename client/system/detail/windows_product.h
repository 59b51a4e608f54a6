// The Windows product name as users know it: the registry still calls
// Windows 11 "Windows 10", so a build number from 22000 on renames it.
#pragma once

#include <string>
#include <string_view>

namespace kelm::system {

// product with its first "Windows 10" replaced by "Windows 11" when build
// (decimal text) is 22000 or more; a build that does not parse changes
// nothing.
std::string windowsProductName(std::string_view product, std::string_view build);

}  // namespace kelm::system
