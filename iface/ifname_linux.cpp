#include <net/if.h>

#include "iface/ifname.h"

namespace kelm::iface {

bool ValidInterfaceName(std::string_view name) {
  if (name.empty() || name.size() >= IFNAMSIZ || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == ':' || c == ' ' || (c >= '\t' && c <= '\r') || c == '\0') return false;
  }
  return true;
}

}  // namespace kelm::iface
