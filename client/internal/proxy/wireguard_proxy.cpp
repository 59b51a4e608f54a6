#include "client/internal/proxy/wireguard_proxy.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "util/format.h"
#include "util/log.h"
#include "util/netaddr.h"

namespace kelm::proxy {
namespace {

constexpr size_t kBufferSize = 1500;
// Datagrams per system call and per call into the ICE library.
constexpr size_t kBatch = 32;

Error SysError(const char* what) { return util::Errorf("%s: %s", what, std::strerror(errno)); }

// A UDP socket connected to addr from a port that the system chooses.
Result<util::UniqueFd> DialUDP(const std::string& addr) {
  auto to = util::ResolveUDPAddr(addr);
  if (!to) return to.error();
  sockaddr_storage ss{};
  socklen_t len = to->ToSockaddr(&ss);
  util::UniqueFd fd(socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return SysError("socket");
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return util::Errorf("dial udp %s: %s", addr, std::strerror(errno));
  }
  return fd;
}

// One direction's buffers: kBatch datagrams of kBufferSize bytes.
struct Batch {
  std::array<std::array<uint8_t, kBufferSize>, kBatch> bufs;
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  size_t count = 0;

  Batch() {
    for (size_t i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), kBufferSize};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

}  // namespace

struct WireguardProxy::Batches {
  Batch fromLocal;
  std::array<ice::Datagram, kBatch> out;
  Batch toLocal;
};

std::shared_ptr<WireguardProxy> NewWireguardProxy(Config config) {
  return std::make_shared<WireguardProxy>(std::move(config));
}

WireguardProxy::WireguardProxy(Config c) : config(std::move(c)) {}

WireguardProxy::~WireguardProxy() { stopTasks(); }

Error WireguardProxy::Start(std::shared_ptr<ice::Conn> conn) {
  remoteConn = std::move(conn);
  auto fd = DialUDP(config.WgListenAddr);
  if (!fd) {
    log::Errorf("failed dialing to local Wireguard port %s", fd.error().Message());
    return fd.error();
  }
  localConn = std::move(*fd);
  if (Error err = updateEndpoint()) {
    log::Errorf("error while updating Wireguard peer endpoint [%s] %v", config.RemoteKey, err);
    return err;
  }
  io = std::make_unique<Batches>();
  auto watch = ice::WatchReadable(localConn.get(), [this] { proxyToRemote(); });
  if (!watch) return watch.error();
  toRemote = std::move(*watch);
  remoteConn->SetReceiver(this);
  toLocal = true;
  return {};
}

Error WireguardProxy::updateEndpoint() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(localConn.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return SysError("getsockname");
  }
  auto local = util::UDPAddr::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!local) return NewError("the local relay socket has no address");
  auto addr = util::ResolveUDPAddr(local->String());
  if (!addr) return addr.error();
  return config.WgInterface->UpdatePeer(config.WgAddr, config.RemoteKey, config.AllowedIps,
                                        config.InitialKeepAlive, *addr, config.PreSharedKey);
}

void WireguardProxy::proxyToRemote() {
  if (done()) return;
  Batch& b = io->fromLocal;
  for (auto& m : b.msgs) m.msg_hdr.msg_flags = 0;
  // A failed read (WireGuard not listening yet reads as refused) takes the
  // pending error and ends the pass.
  int n = recvmmsg(localConn.get(), b.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return;
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    // A closed socket reads as empty and WireGuard never sends an empty
    // datagram; a longer one than the buffer is not relayed.
    if (b.msgs[i].msg_len == 0 || (b.msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;
    io->out[count++] = {b.bufs[i].data(), b.msgs[i].msg_len};
  }
  (void)remoteConn->WriteBatch(io->out.data(), count);
}

void WireguardProxy::OnDatagram(const uint8_t* data, size_t len) {
  if (done() || len == 0 || len > kBufferSize) return;
  Batch& b = io->toLocal;
  std::memcpy(b.bufs[b.count].data(), data, len);
  b.iov[b.count].iov_len = len;
  if (++b.count == kBatch) flushToLocal();
}

void WireguardProxy::OnBurstEnd() { flushToLocal(); }

void WireguardProxy::flushToLocal() {
  Batch& b = io->toLocal;
  size_t off = 0;
  while (off < b.count) {
    int n = sendmmsg(localConn.get(), b.msgs.data() + off, static_cast<unsigned>(b.count - off),
                     MSG_DONTWAIT);
    // A failed write loses that datagram; the ones after it are still
    // written.
    off += n > 0 ? static_cast<size_t>(n) : 1;
  }
  b.count = 0;
}

void WireguardProxy::stopTasks() {
  cancel();
  if (toRemote) {
    toRemote.reset();
    log::Debugf("stopped proxying to remote peer %s due to closed connection", config.RemoteKey);
  }
  if (toLocal) {
    remoteConn->SetReceiver(nullptr);
    toLocal = false;
    log::Debugf("stopped proxying from remote peer %s due to closed connection", config.RemoteKey);
  }
}

Error WireguardProxy::Close() {
  stopTasks();
  if (Error err = localConn.Close()) return err;
  return config.WgInterface->RemovePeer(config.RemoteKey, config.AllowedIps);
}

}  // namespace kelm::proxy
