// The help of a command, made from the command tree and the flags.
#pragma once

#include <string>
#include <vector>

namespace kelm::cli {

// The help of the command at path (names after the root's), which must
// exist.
std::string HelpText(const std::vector<std::string>& path);

}  // namespace kelm::cli
