#include <unistd.h>

#include <cerrno>

#include "util/errno_text.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace kelm::util {

Error UniqueFd::Close() {
  int fd = std::exchange(fd_, -1);
  if (fd < 0 || ::close(fd) == 0) return {};
  return Errorf("close: %s", ErrnoText(errno));
}

}  // namespace kelm::util
