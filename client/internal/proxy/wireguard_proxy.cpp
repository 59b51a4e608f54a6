#include "client/internal/proxy/wireguard_proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/format.h"
#include "util/log.h"
#include "util/netaddr.h"

namespace kelm::proxy {
namespace {

constexpr size_t kBufferSize = 1500;

Error SysError(const char* what) { return util::Errorf("%s: %s", what, std::strerror(errno)); }

// A UDP socket connected to addr from a port that the system chooses.
Result<int> DialUDP(const std::string& addr) {
  auto to = util::ResolveUDPAddr(addr);
  if (!to) return to.error();
  sockaddr_storage ss{};
  socklen_t len = to->ToSockaddr(&ss);
  int fd = socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = util::Errorf("dial udp %s: %s", addr, std::strerror(errno));
    close(fd);
    return err;
  }
  return fd;
}

}  // namespace

std::shared_ptr<WireguardProxy> NewWireguardProxy(Config config) {
  return std::make_shared<WireguardProxy>(std::move(config));
}

WireguardProxy::~WireguardProxy() {
  stopTasks();
  if (localConn >= 0) close(localConn);
}

Error WireguardProxy::Start(std::shared_ptr<ice::Conn> conn) {
  remoteConn = std::move(conn);
  auto fd = DialUDP(config.WgListenAddr);
  if (!fd) {
    log::Errorf("failed dialing to local Wireguard port %s", fd.error().Message());
    return fd.error();
  }
  localConn = *fd;
  if (Error err = updateEndpoint()) {
    log::Errorf("error while updating Wireguard peer endpoint [%s] %v", config.RemoteKey, err);
    return err;
  }
  toRemote = std::thread([this] { proxyToRemote(); });
  toLocal = std::thread([this] { proxyToLocal(); });
  return {};
}

Error WireguardProxy::updateEndpoint() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(localConn, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError("getsockname");
  }
  auto local = util::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!local) return NewError("the local relay socket has no address");
  auto addr = util::ResolveUDPAddr(local->String());
  if (!addr) return addr.error();
  return config.WgInterface->UpdatePeer(config.WgAddr, config.RemoteKey, config.AllowedIps,
                                        std::chrono::seconds(25), *addr, config.PreSharedKey);
}

void WireguardProxy::proxyToRemote() {
  uint8_t buf[kBufferSize];
  while (!done()) {
    ssize_t n = recv(localConn, buf, sizeof buf, 0);
    // A closed socket reads as empty; WireGuard never sends an empty
    // datagram.
    if (n <= 0) continue;
    (void)remoteConn->Write(buf, static_cast<size_t>(n));
  }
  log::Debugf("stopped proxying to remote peer %s due to closed connection", config.RemoteKey);
}

void WireguardProxy::proxyToLocal() {
  uint8_t buf[kBufferSize];
  while (!done()) {
    auto n = remoteConn->Read(buf, sizeof buf);
    if (!n) continue;
    (void)send(localConn, buf, *n, 0);
  }
  log::Debugf("stopped proxying from remote peer %s due to closed connection", config.RemoteKey);
}

void WireguardProxy::stopTasks() {
  cancel();
  // Wakes the task that waits on the local socket; the other one wakes
  // when the ICE agent closes.
  if (localConn >= 0) shutdown(localConn, SHUT_RDWR);
  if (toRemote.joinable()) toRemote.join();
  if (toLocal.joinable()) toLocal.join();
}

Error WireguardProxy::Close() {
  stopTasks();
  if (localConn >= 0) {
    int fd = localConn;
    localConn = -1;
    if (close(fd) != 0) return SysError("close");
  }
  return config.WgInterface->RemovePeer(config.RemoteKey, config.AllowedIps);
}

}  // namespace kelm::proxy
