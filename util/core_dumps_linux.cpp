// Not dumpable: no core file, and /proc/PID/mem, environ and the like are
// open to root alone.
#include <sys/prctl.h>

#include <cerrno>

#include "util/core_dumps.h"
#include "util/errno_text.h"
#include "util/format.h"

namespace kelm::util {

Error DisableCoreDumps() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    return Errorf("failed turning off core dumps: %s", ErrnoText(errno));
  }
  return {};
}

}  // namespace kelm::util
