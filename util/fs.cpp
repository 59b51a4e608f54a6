#include "util/fs.h"

#include <cstring>

#include "util/format.h"

namespace kelm::util {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace kelm::util
