/*
 * Turns the management service's answer texts into the typed answers of management_answers.h. Each
 * reader parses the text with ParseAnswer and reads its members as text. ReadWgConf refuses values
 * that could take over the host's routing, checking the tunnel address before the interface name.
 * ReadTurns sorts URLs by scheme. ReadPeers copies the records without checking them.
 */
#include "client/internal/management_answers.h"

#include <utility>

#include "client/internal/management.h"
#include "iface/allowed_ips.h"
#include "iface/ifname.h"
#include "util/format.h"
#include "util/netaddr.h"

namespace kelm::internal {

Error checkTunnelAddress(const std::string& cidr) {
  const util::IPNet mesh = iface::MeshNetwork();
  auto parsed = util::ParseCIDR(cidr);
  if (!parsed || !parsed->ip.Is4() || parsed->net.prefix_len < mesh.prefix_len ||
      !mesh.Contains(parsed->ip)) {
    return util::Errorf(
        "refused the tunnel address \"%s\" of the management service: it does not lie in %s", cidr,
        mesh.String());
  }
  return {};
}

Result<WgConfAnswer> ReadWgConf(std::string_view text) {
  auto answer = ParseAnswer(text);
  if (!answer) return answer.error();
  // An "err" member fails even when it is null or empty: HasMember counts its presence, not its
  // value.
  if (HasMember(*answer, "err"))
    return NewError("Peer unregistered: " + MemberText(*answer, "err"));
  WgConfAnswer conf{MemberText(*answer, "wgAddr"), MemberText(*answer, "ifaceName")};
  // The address is checked before the name, so an answer that is bad in both reports the address.
  if (Error err = checkTunnelAddress(conf.WgAddr)) return err;
  // The name is the management service's text: it names nothing here
  // unless it could name an interface.
  if (!conf.IfaceName.empty() && !iface::ValidInterfaceName(conf.IfaceName)) {
    return util::Errorf(
        "refused the routing interface name \"%s\" of the management service: it is no interface "
        "name",
        conf.IfaceName);
  }
  return conf;
}

Result<TurnsAnswer> ReadTurns(std::string_view text) {
  auto answer = ParseAnswer(text);
  if (!answer) return answer.error();
  if (HasMember(*answer, "err")) return NewError("No turns found: " + MemberText(*answer, "err"));
  TurnsAnswer servers;
  // MemberList yields one element for a single object and none for null or a missing member. One
  // URL that fails to parse fails the whole answer, not just its entry.
  for (const auto& element : MemberList(*answer, "turns")) {
    auto url = ice::ParseURL(MemberText(element, "url"));
    if (!url) return url.error();
    // Only TURN URLs take their record's credentials; a STUN record's user name and password are
    // dropped.
    if (url->IsTURN()) {
      url->Username = MemberText(element, "username");
      url->Password = MemberText(element, "password");
      servers.Turns.push_back(std::move(*url));
    } else {
      servers.Stuns.push_back(std::move(*url));
    }
  }
  return servers;
}

Result<PeersAnswer> ReadPeers(std::string_view text) {
  auto answer = ParseAnswer(text);
  if (!answer) return answer.error();
  PeersAnswer peers{MemberText(*answer, "op"), {}};
  for (const auto& record : MemberList(*answer, "peers")) {
    // Records are copied as sent: key and allowed IPs are not checked here, and a missing member
    // becomes the empty text.
    peers.Peers.push_back({MemberText(record, "pubkey"), MemberText(record, "allowedips")});
  }
  return peers;
}

}  // namespace kelm::internal
