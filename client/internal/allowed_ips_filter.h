// What a peer's allowed IPs may name. They become the peer's WireGuard
// allowed IPs and, outside the mesh, routes of this host through the
// tunnel, so the management service's word alone must not take over the
// host's routing: no default route (or half of one), nothing of loopback,
// link-local or multicast, no network the host is connected to, no server
// that the client talks to, and inside the mesh (100.100.0.0/16) one
// address per entry, so that no peer claims the whole mesh.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/netaddr.h"
#include "util/result.h"

namespace kelm::internal {

class AllowedIPsFilter {
 public:
  // Refuses what no peer may have on any host.
  AllowedIPsFilter();

  // Refuses every network that overlaps net as well; what names net in
  // the warn line ("the network of interface eth0").
  void Protect(const util::IPNet& net, std::string what);

  // Why a peer may not have net; nothing when it may.
  std::optional<std::string> Refusal(const util::IPNet& net) const;

  // The entries of an allowed-IPs text (comma-separated CIDR text) that
  // the peer may have, in their order and as written. A refused entry is
  // left out with a warn line naming the peer and the network; an entry
  // that is no CIDR text stays, for the device's own refusal. An error
  // when every entry was refused.
  Result<std::string> Filter(const std::string& peerKey, const std::string& allowedIps) const;

 private:
  std::vector<std::pair<util::IPNet, std::string>> protected_;
};

// The filter of this host as it is now: besides what no peer may have, the
// networks of its interfaces (all but the tunnel's, tunnelName) and every
// address of the servers it talks to (host names are looked up; one that
// does not resolve is left out with a debug line). An error when the
// interfaces cannot be listed.
Result<AllowedIPsFilter> HostAllowedIPsFilter(const std::string& tunnelName,
                                              const std::vector<std::string>& serverHosts);

}  // namespace kelm::internal
