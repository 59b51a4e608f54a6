// The allowed-IPs text in which callers pass a peer's allowed IPs: CIDR
// entries separated by commas, as the management service sends them.
#pragma once

#include <string>
#include <vector>

namespace kelm::iface {

// Split at every comma: blanks stay, and an empty text is one empty entry.
std::vector<std::string> SplitAllowedIPs(const std::string& text);

// Mesh addresses ("100." in front) get no operating-system route.
bool IsMeshEntry(const std::string& entry);

}  // namespace kelm::iface
