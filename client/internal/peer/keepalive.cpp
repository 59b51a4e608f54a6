#include "client/internal/peer/keepalive.h"

#include <algorithm>

#include "client/internal/proxy/proxy.h"

namespace kelm::peer {

Result<KeepAliveAdded> addKeepAliveAfterHandshake(
    iface::WGIface& wg, const std::string& peerKey, std::chrono::milliseconds deadline,
    const std::function<bool(std::chrono::milliseconds)>& wait) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + deadline;
  KeepAliveAdded how = KeepAliveAdded::AtDeadline;
  for (;;) {
    // A device that cannot be read just now is asked again at the next
    // check; at the deadline the keep-alive goes on all the same.
    auto last = wg.LastHandshake(peerKey);
    if (last && *last != std::chrono::system_clock::time_point{}) {
      how = KeepAliveAdded::AfterHandshake;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) break;
    if (wait(std::min(left, kHandshakeCheckEvery))) return KeepAliveAdded::No;
  }
  if (Error err = wg.SetPeerKeepAlive(peerKey, proxy::KeepAlive)) return err;
  return how;
}

}  // namespace kelm::peer
