// The state of a peer connection.
#pragma once

#include <string>

namespace kelm::peer {

enum ConnStatus : int {
  // A proxy has been started on the selected path.
  StatusConnected = 0,
  // The offer and answer have been exchanged; ICE is connecting.
  StatusConnecting = 1,
  // No attempt under way, or the last one was cleaned up.
  StatusDisconnected = 2,
};

// "Connected", "Connecting", "Disconnected"; any other value gives
// "INVALID_PEER_CONNECTION_STATUS" and an error line.
std::string String(ConnStatus status);

}  // namespace kelm::peer
