// Small file-system helpers shared by the file writers of util.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace kelm::util {

// An error for a failed system call on path, as "<op> <path>: <reason>".
Error SysError(std::string_view op, const std::string& path, int err);

// Creates dir and every missing parent with mode; a folder that exists is
// fine. The empty name is no folder and fails.
Error MakeDirs(const std::string& dir, mode_t mode);

}  // namespace kelm::util
