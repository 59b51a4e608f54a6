// The system's text for an errno value.
#pragma once

#include <string>

namespace kelm::util {

// strerror's text in the lower-case form of the program's other error
// texts: "no such file or directory".
std::string ErrnoText(int err);

}  // namespace kelm::util
