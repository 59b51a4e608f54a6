#include "util/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace kelm::util {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

Error MakeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return SysError("mkdir", dir, ENOENT);
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", part, errno);
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

}  // namespace kelm::util
