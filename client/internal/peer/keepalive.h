// The keep-alive of the end that did not dial.
//
// A WireGuard device that is given a keep-alive interval sends a keep-alive
// at once, and so starts a handshake. When both ends set their peer in the
// same instant, both initiations cross: each end answers the other's, which
// replaces its own, and drops the answer to its own, and the device tries
// again only after its fixed 5 s. So the dialling end sets its peer with
// the keep-alive and starts the handshake; the other sets its peer without
// it and adds it here, once the device has completed the first handshake
// with the peer or after a deadline at the latest (when the dialling end's
// initiation was lost, this end's keep-alive starts one).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "iface/iface.h"
#include "util/result.h"

namespace kelm::peer {

// How often the device is asked for its latest handshake.
inline constexpr std::chrono::milliseconds kHandshakeCheckEvery{250};

enum class KeepAliveAdded {
  AfterHandshake,
  AtDeadline,
};

// One look at the device, until the deadline: once it has completed a
// handshake with peerKey, or once the deadline has passed, gives the peer
// the keep-alive of the proxies (proxy::KeepAlive) when the device still
// has it, and says which of the two it was. Otherwise nothing changes and
// the caller looks again after kHandshakeCheckEvery (or at the deadline,
// when that comes first); a caller whose connection ended stops looking
// and leaves the peer as it is. A device that cannot be read just now is
// asked again at the next look; at the deadline the keep-alive goes on all
// the same.
Result<std::optional<KeepAliveAdded>> lookForHandshake(
    iface::WGIface& wg, const std::string& peerKey, std::chrono::steady_clock::time_point deadline);

}  // namespace kelm::peer
