// The networks that the host's own interfaces are connected to.
#pragma once

#include <string>
#include <vector>

#include "util/netaddr.h"
#include "util/result.h"

namespace kelm::iface {

struct ConnectedNetwork {
  std::string Interface;
  util::IPNet Network;
};

// The network of every IPv4 and IPv6 address of every interface, up or
// not, in the calling thread's network namespace.
Result<std::vector<ConnectedNetwork>> ConnectedNetworks();

}  // namespace kelm::iface
