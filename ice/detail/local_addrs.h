// The machine's local IPv4 addresses, by interface.
#pragma once

#include <string>
#include <vector>

#include "util/netaddr.h"
#include "util/result.h"

namespace kelm::ice {

struct LocalAddress {
  std::string Interface;
  util::IPAddr IP;
};

// Every IPv4 address of every interface that is up, loopback included.
Result<std::vector<LocalAddress>> LocalIPv4Addresses();

}  // namespace kelm::ice
