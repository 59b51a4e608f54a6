/*
 * Decides, one look at a time, when the end that did not dial adds the keep-alive to its peer, and
 * then sets it on the device.
 */
#include "client/internal/peer/keepalive.h"

#include "client/internal/proxy/proxy.h"

namespace kelm::peer {

Result<std::optional<KeepAliveAdded>> lookForHandshake(
    iface::WGIface& wg, const std::string& peerKey,
    std::chrono::steady_clock::time_point deadline) {
  KeepAliveAdded how;
  auto last = wg.LastHandshake(peerKey);
  // A zero time stands for no handshake yet; a handshake that cannot be read goes on to the
  // deadline check.
  if (last && *last != std::chrono::system_clock::time_point{}) {
    how = KeepAliveAdded::AfterHandshake;
  } else if (std::chrono::steady_clock::now() >= deadline) {
    how = KeepAliveAdded::AtDeadline;
  } else {
    return std::optional<KeepAliveAdded>();
  }
  if (Error err = wg.SetPeerKeepAlive(peerKey, proxy::KeepAlive)) return err;
  return std::optional<KeepAliveAdded>(how);
}

}  // namespace kelm::peer
