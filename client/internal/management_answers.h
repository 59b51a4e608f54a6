// What the run loop and the management polling read of the management
// service's answers, each answer text read whole by the rules of
// management.h. The run loop and the polling call these; nothing else
// reads an answer of theirs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ice/url.h"
#include "util/error.h"
#include "util/result.h"

namespace kelm::internal {

// "/v1/getWgConf". An "err" member, whatever its value (null and the empty
// text included), is the failure "Peer unregistered: " and its text.
// Neither the tunnel address nor the routing interface name may take over
// the host's routing: an address outside the mesh (a LAN address would
// make the host answer for it there), or a routing interface name that is
// no interface name, fails as well.
struct WgConfAnswer {
  // The tunnel address with its prefix length; it and its network lie in
  // 100.100.0.0/16.
  std::string WgAddr;
  std::string IfaceName;  // a routing interface; empty for none
};
Result<WgConfAnswer> ReadWgConf(std::string_view answer);

// The check of the tunnel address alone.
Error checkTunnelAddress(const std::string& cidr);

// "/v1/getTurns": the servers divided by URL scheme, the turn and turns
// URLs with their record's user name and password. An "err" member fails
// as for "/v1/getWgConf", with "No turns found: "; so does a URL that does
// not parse, with the parser's error.
struct TurnsAnswer {
  std::vector<ice::URL> Stuns;
  std::vector<ice::URL> Turns;
};
Result<TurnsAnswer> ReadTurns(std::string_view answer);

// "/v1/getAllPeers" and "/v1/syncPeers": the "op" member and the member
// records of "peers", in the answer's order. "err" is never read.
struct PeerRecord {
  std::string PubKey;
  std::string AllowedIPs;  // one comma-separated text, as the service sent it
};
struct PeersAnswer {
  std::string Op;
  std::vector<PeerRecord> Peers;
};
Result<PeersAnswer> ReadPeers(std::string_view answer);

}  // namespace kelm::internal
