// Addresses and DNS servers of an interface, by its id.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.h"
#include "util/netaddr.h"

namespace kelm::iface {

// Makes server the interface's one IPv4 DNS server, with an empty search
// list, where the system's resolver keeps per-interface servers.
Error SetDNS(uint64_t luid, const std::string& name, const util::IPAddr& server);

// The same through systemd-resolved (resolvectl). The link is never a
// default route for lookups: without a routing domain resolved would send
// every name of the machine to that server, and the server's address is
// one that the management service may hand to a member.
Error SetResolvedDNS(const std::string& name, const util::IPAddr& server);

// Deletes every unicast address of the interface, of every family (a
// failure to delete one is not reported), then adds prefix: the address
// as written with its on-link prefix length, without lifetime limits.
Error ReplaceAddresses(uint64_t luid, const util::CIDR& prefix);

}  // namespace kelm::iface
