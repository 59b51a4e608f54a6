/*
 * Turns the text of a getWgConf answer into a WgConf. It fails on an "err" member, on a tunnel
 * address outside the mesh network, and on a routing interface name that could not name an
 * interface.
 */
#include "client/internal/wgconf.h"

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

Result<WgConf> ReadWgConf(std::string_view answerText) {
  auto answer = ParseAnswer(answerText);
  if (!answer) return answer.error();
  if (HasMember(*answer, "err"))
    return NewError("Peer unregistered: " + MemberText(*answer, "err"));
  WgConf conf{MemberText(*answer, "wgAddr"), MemberText(*answer, "ifaceName")};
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

}  // namespace kelm::internal
