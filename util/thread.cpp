/*
 * Turns the system_error thrown by a failed thread start into an Error that carries the errno
 * text.
 */
#include "util/thread.h"

#include "util/errno_text.h"
#include "util/format.h"

namespace kelm::util {

Error ThreadStartError(const std::system_error& e) {
  return Errorf("cannot start a thread: %s", ErrnoText(e.code().value()));
}

}  // namespace kelm::util
