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
#include <functional>
#include <string>

#include "iface/iface.h"
#include "util/result.h"

namespace kelm::peer {

// How often the device is asked for its latest handshake.
inline constexpr std::chrono::milliseconds kHandshakeCheckEvery{250};

enum class KeepAliveAdded {
  AfterHandshake,
  AtDeadline,
  // The connection ended first; the peer was left as it was.
  No,
};

// Checks the device about every kHandshakeCheckEvery until it has completed
// a handshake with peerKey or deadline has passed, then gives the peer the
// keep-alive of the proxies (proxy::KeepAlive), when the device still has
// it. wait(d) waits at most d on the caller's terms and tells whether the
// connection has ended, which ends this without a change.
Result<KeepAliveAdded> addKeepAliveAfterHandshake(
    iface::WGIface& wg, const std::string& peerKey, std::chrono::milliseconds deadline,
    const std::function<bool(std::chrono::milliseconds)>& wait);

}  // namespace kelm::peer
