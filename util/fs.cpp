#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return SysError("read", path, err);
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

}  // namespace kelm::util
