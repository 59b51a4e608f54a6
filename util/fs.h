// Small file-system helpers shared by the file writers of util.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace kelm::util {

// An error for a failed system call on path, as "<op> <path>: <reason>".
Error SysError(std::string_view op, const std::string& path, int err);

// Creates dir and every missing parent with mode; a folder that exists is
// fine. The empty name is no folder and fails.
Error MakeDirs(const std::string& dir, mode_t mode);

// The whole content of the file at path; errors as "open <path>: <reason>"
// or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace kelm::util
