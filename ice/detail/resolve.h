// Name lookups of STUN and TURN hosts, made before the agent's lock is
// taken: a lookup may take seconds.
#pragma once

#include <optional>
#include <string>

namespace kelm::ice {

// The first IPv4 address of a host name or literal.
std::optional<std::string> ResolveIPv4(const std::string& host);

}  // namespace kelm::ice
