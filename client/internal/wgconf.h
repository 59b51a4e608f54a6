// The tunnel configuration of a "/v1/getWgConf" answer, checked before
// any use: neither the tunnel address nor the routing interface name that
// the management service gives may take over the host's routing.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"
#include "util/result.h"

namespace kelm::internal {

struct WgConf {
  // The tunnel address with its prefix length; it and its network lie in
  // 100.100.0.0/16.
  std::string WgAddr;
  // The routing interface name; empty for a member that routes nothing.
  std::string IfaceName;
};

// An "err" member of any value (null and the empty text included) is the
// failure "Peer unregistered: " and its value. A tunnel address outside
// the mesh (a LAN address would make the host answer for it there), or a
// routing interface name that is no interface name, fails as well.
Result<WgConf> ReadWgConf(std::string_view answerText);

// The check of the tunnel address alone.
Error checkTunnelAddress(const std::string& cidr);

}  // namespace kelm::internal
