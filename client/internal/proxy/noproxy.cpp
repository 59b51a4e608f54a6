/*
 * Points the WireGuard peer straight at the address the ICE connection found, with that address's
 * port replaced by the remote WireGuard listen port; Close removes the same peer again.
 */
#include "client/internal/proxy/noproxy.h"

#include <chrono>

#include "util/log.h"
#include "util/netaddr.h"

namespace kelm::proxy {

std::shared_ptr<NoProxy> NewNoProxy(Config config, int remoteWgListenPort) {
  return std::make_shared<NoProxy>(std::move(config), remoteWgListenPort);
}

Error NoProxy::Start(std::shared_ptr<ice::Conn> remoteConn) {
  log::Debugf("using NoProxy while connecting to peer %s", config.RemoteKey);
  std::string remote = remoteConn->RemoteAddr().String();
  if (remote.empty()) return NewError("the ICE connection has no remote address");
  auto addr = util::ResolveUDPAddr(remote);
  if (!addr) return addr.error();
  addr->port = static_cast<uint16_t>(RemoteWgListenPort);
  return config.WgInterface->UpdatePeer(config.WgAddr, config.RemoteKey, config.AllowedIps,
                                        config.InitialKeepAlive, *addr, config.PreSharedKey);
}

Error NoProxy::Close() {
  return config.WgInterface->RemovePeer(config.RemoteKey, config.AllowedIps);
}

}  // namespace kelm::proxy
