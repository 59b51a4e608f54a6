#include "iface/allowed_ips.h"

namespace kelm::iface {

std::vector<std::string> SplitAllowedIPs(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

bool IsMeshEntry(const std::string& entry) { return entry.starts_with("100."); }

}  // namespace kelm::iface
