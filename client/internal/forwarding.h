// IPv4 forwarding for a member that routes for networks behind it.
#pragma once

#include "util/error.h"

namespace kelm::internal {

// Turns IPv4 forwarding on. Only a command that cannot be started is an
// error (logged here); what the command reports is not looked at.
Error enableIPForwarding();

}  // namespace kelm::internal
