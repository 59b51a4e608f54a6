/*
 * Names each ConnStatus for logs and output.
 */
#include "client/internal/peer/status.h"

#include "util/log.h"

namespace kelm::peer {

std::string String(ConnStatus status) {
  switch (status) {
    case StatusConnected: return "Connected";
    case StatusConnecting: return "Connecting";
    case StatusDisconnected: return "Disconnected";
  }
  // Reached only by a value outside the enum, since each named case returns.
  log::Errorf("unknown status: %d", static_cast<int>(status));
  return "INVALID_PEER_CONNECTION_STATUS";
}

}  // namespace kelm::peer
