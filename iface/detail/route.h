// Operating-system routes to networks behind a peer. Their outcome does
// not matter: a route that exists already or cannot be deleted is no
// failure.
#pragma once

#include <string>

namespace kelm::iface {

// A route to net (CIDR text as written) through the interface, from the
// own tunnel address gateway.
void AddRoute(const std::string& iface, const std::string& net, const std::string& gateway);

void DeleteRoute(const std::string& iface, const std::string& net);

}  // namespace kelm::iface
