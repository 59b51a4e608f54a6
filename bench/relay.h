// The relayed way of the benchmarks: WireguardProxy between a UDP socket
// that stands where WireGuard's listen port is and an ICE connection on
// loopback, with a real wireguard-go device for the proxy's peer update.
// It needs root, /dev/net/tun and wireguard-go, and a network namespace
// of its own, which main makes.
#pragma once

#include <string>

namespace kelm::bench {

// Called by main on the thread that runs the benchmarks: inside the
// benchmarks' namespace, or with the reason why there is none.
void AllowRelay(std::string why_not);
// Closes the relayed way if a benchmark made it.
void TearDownRelay();

}  // namespace kelm::bench
