// The allowed-IPs text in which callers pass a peer's allowed IPs: CIDR
// entries separated by commas, as the management service sends them.
#pragma once

#include <string>
#include <vector>

#include "util/netaddr.h"

namespace kelm::iface {

// The mesh, 100.100.0.0/16: every member's tunnel address lies in it.
util::IPNet MeshNetwork();

// Split at every comma: blanks stay, and an empty text is one empty entry.
std::vector<std::string> SplitAllowedIPs(const std::string& text);

// A network inside the mesh, such as a member's tunnel address: it gets
// no operating-system route of its own.
bool IsMeshEntry(const util::IPNet& net);

}  // namespace kelm::iface
