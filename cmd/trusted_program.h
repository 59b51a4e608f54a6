// Whether a program file is one that only root can change, so that root
// may run it (the background service, kelm-ui's children).
#pragma once

#include <string>

#include "util/result.h"

namespace kelm::cmd {

// The program at path with every link resolved, when the file and every
// folder above it are owned by root and writable by nobody else (no group
// or other write bit). A folder that others may write but whose sticky bit
// is set (such as /tmp) is fine above a folder that passes, never as the
// program's own folder. A file that does not exist passes when its folder
// does: starting it then fails as it would anyway. Otherwise the error
// "refusing to run PATH as root: REASON".
Result<std::string> RootControlledProgram(const std::string& path);

}  // namespace kelm::cmd
