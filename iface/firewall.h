// The inbound firewall rule "ZevuZor" that admits all traffic from the
// mesh range 100.100.0.0/16; it outlives the adapter and the process.
#pragma once

#include "util/error.h"

namespace kelm::iface {

// Deletes the rule; the outcome does not matter.
void DeleteFirewallRule();

// Adds the rule. Only a command that cannot be started is an error; a
// rule that the system refuses is not.
Error AddFirewallRule();

}  // namespace kelm::iface
