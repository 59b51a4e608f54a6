#include "iface/allowed_ips.h"

namespace kelm::iface {

util::IPNet MeshNetwork() { return {util::IPAddr::V4(100, 100, 0, 0), 16}; }

std::vector<std::string> SplitAllowedIPs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    // At the last entry comma is npos, and substr takes the rest. "a,,b" gives "a", "", "b".
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool IsMeshEntry(const util::IPNet& net) {
  const util::IPNet mesh = MeshNetwork();
  return net.ip.Is4() && net.prefix_len >= mesh.prefix_len && mesh.Contains(net.ip);
}

}  // namespace kelm::iface
