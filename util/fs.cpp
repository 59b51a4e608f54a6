/*
 * Builds the fs helpers' "<op> <path>: <reason>" errors from an errno value.
 */
#include "util/fs.h"

#include "util/errno_text.h"
#include "util/format.h"

namespace kelm::util {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, ErrnoText(err));
}

}  // namespace kelm::util
