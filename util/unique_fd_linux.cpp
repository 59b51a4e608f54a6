/*
 * Closes the held descriptor and leaves the owner empty in every case. The failure is reported
 * either as close's errno or as a "close: ..." Error.
 */
#include <unistd.h>

#include <cerrno>

#include "util/errno_text.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace kelm::util {

int UniqueFd::CloseErrno() {
  int fd = std::exchange(fd_, -1);
  // A negative descriptor means nothing is held: the result is 0 and close is not called.
  if (fd < 0 || ::close(fd) == 0) return 0;
  return errno;
}

Error UniqueFd::Close() {
  if (int err = CloseErrno()) return Errorf("close: %s", ErrnoText(err));
  return {};
}

}  // namespace kelm::util
