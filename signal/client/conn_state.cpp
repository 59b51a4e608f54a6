/*
 * Translates connection states into their names and gRPC channel states into ConnState, each gRPC
 * state to the enumerator of the same name.
 */
#include "signal/client/conn_state.h"

namespace kelm::signal {

std::string_view ConnStateName(ConnState s) {
  switch (s) {
    case ConnState::IDLE: return "IDLE";
    case ConnState::CONNECTING: return "CONNECTING";
    case ConnState::READY: return "READY";
    case ConnState::TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case ConnState::SHUTDOWN: return "SHUTDOWN";
  }
  // A value outside the five enumerators, possible through a cast, is named "INVALID_STATE".
  return "INVALID_STATE";
}

ConnState FromGrpc(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return ConnState::IDLE;
    case GRPC_CHANNEL_CONNECTING: return ConnState::CONNECTING;
    case GRPC_CHANNEL_READY: return ConnState::READY;
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return ConnState::TRANSIENT_FAILURE;
    case GRPC_CHANNEL_SHUTDOWN: return ConnState::SHUTDOWN;
  }
  // An unlisted gRPC value counts as SHUTDOWN, which streamAttempt treats as final.
  return ConnState::SHUTDOWN;
}

}  // namespace kelm::signal
