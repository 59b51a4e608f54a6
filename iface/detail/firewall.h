// The inbound firewall rule "ZevuZor": it admits all traffic from the mesh
// range 100.100.0.0/16 that arrives on the tunnel interface.
#pragma once

#include <string>

#include "util/error.h"

namespace kelm::iface {

// Makes the rule anew for the interface: first takes away every copy made
// before, also what a killed kelm left in the host's chains; then adds it
// to a table of our own, which outlives the adapter and the process, and
// in front of every input chain of the host's firewall (nftables, iptables)
// that would drop the mesh's traffic. Only a command that cannot be started
// is an error; a rule that the system refuses is not.
Error ReplaceFirewallRule(const std::string& ifname);

// Takes the rule out of the host's chains; the one in our own table stays.
void RemoveFirewallAdmissions();

}  // namespace kelm::iface
