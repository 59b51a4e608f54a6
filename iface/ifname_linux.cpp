/*
 * Implements the Linux interface name check; IFNAMSIZ counts the terminating NUL, so a size of
 * IFNAMSIZ or more is refused.
 */
#include <net/if.h>

#include "iface/ifname.h"

namespace kelm::iface {

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == ':' || c == ' ' || c == '*' || c == '+' || b < 0x20 || b == 0x7f)
      return false;
  }
  return true;
}

}  // namespace kelm::iface
