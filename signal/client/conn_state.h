// The states of the connection to the signal service, by their names.
#pragma once

#include <grpc/grpc.h>

#include <string_view>

namespace kelm::signal {

enum class ConnState { IDLE, CONNECTING, READY, TRANSIENT_FAILURE, SHUTDOWN };

// "IDLE", "CONNECTING", "READY", "TRANSIENT_FAILURE", "SHUTDOWN".
std::string_view ConnStateName(ConnState s);

ConnState FromGrpc(grpc_connectivity_state s);

}  // namespace kelm::signal
