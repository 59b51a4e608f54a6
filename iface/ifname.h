// Interface names as the system accepts them.
#pragma once

#include <string_view>

namespace kelm::iface {

// Whether name can name a network interface here: on Linux 1 to 15
// bytes, not "." or "..", and no slash, colon, white space or other
// control character. Nor an asterisk or a plus sign, which the system
// would take but which are the wildcards of nftables' and iptables'
// interface matches: a rule for the name would match every name that
// begins alike. Checked before a name reaches a path, a command or a
// firewall rule.
bool ValidInterfaceName(std::string_view name);

}  // namespace kelm::iface
