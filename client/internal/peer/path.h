// The choice between the direct and the relayed way to a peer.
#pragma once

#include "ice/candidate.h"
#include "util/netaddr.h"

namespace kelm::peer {

// Whether the address counts as public: everything but loopback,
// link-local unicast and multicast, and the private ranges (an IPv4-mapped
// IPv6 address is tested as IPv4; the empty address is public).
bool IsPublicIP(const util::IPAddr& ip);

// True when the selected pair needs the relayed way: a relay candidate on
// either side, or no host candidate with a public address and not two host
// candidates.
bool shouldUseProxy(const ice::CandidatePair& pair);

}  // namespace kelm::peer
