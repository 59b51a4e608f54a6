/*
 * Implements the relayed proxy. Start dials the local socket, points the peer at that socket's own
 * address, and only then makes the buffers, arms the socket watch and sets itself as the
 * connection's receiver. Close undoes these in reverse order: it stops both tasks, closes the
 * socket and removes the peer. proxyToRemote and OnDatagram check the stop flag before touching
 * any buffer.
 */
#include "client/internal/proxy/wireguard_proxy.h"

#include <array>
#include <chrono>

#include "client/internal/proxy/detail/udp_batch.h"
#include "util/format.h"
#include "util/log.h"
#include "util/netaddr.h"

namespace kelm::proxy {

struct WireguardProxy::Batches {
  DatagramBatch fromLocal;
  std::array<ice::Datagram, kBatch> out;
  DatagramBatch toLocal;
};

std::shared_ptr<WireguardProxy> NewWireguardProxy(Config config) {
  return std::make_shared<WireguardProxy>(std::move(config));
}

WireguardProxy::WireguardProxy(Config c) : config(std::move(c)) {}

WireguardProxy::~WireguardProxy() { stopTasks(); }

Error WireguardProxy::Start(std::shared_ptr<ice::Conn> conn) {
  // Kept even when a later step fails, so Close after a failed Start still closes what was opened
  // and removes the peer.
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
  // The buffers exist before the watch and the receiver are set, because both callbacks use them.
  io = std::make_unique<Batches>();
  auto watch = ice::WatchReadable(localConn, [this] { proxyToRemote(); });
  if (!watch) return watch.error();
  toRemote = std::move(*watch);
  remoteConn->SetReceiver(this);
  // Records that the receiver was set, so stopTasks clears it only in that case.
  toLocal = true;
  return {};
}

Error WireguardProxy::updateEndpoint() {
  auto local = LocalUDPAddr(localConn);
  if (!local) return local.error();
  auto addr = util::ResolveUDPAddr(local->String());
  if (!addr) return addr.error();
  return config.WgInterface->UpdatePeer(config.WgAddr, config.RemoteKey, config.AllowedIps,
                                        config.InitialKeepAlive, *addr, config.PreSharedKey);
}

void WireguardProxy::proxyToRemote() {
  if (done()) return;
  auto count = io->fromLocal.Receive(localConn, io->out.data());
  if (!count) return;
  (void)remoteConn->WriteBatch(io->out.data(), *count);
}

void WireguardProxy::OnDatagram(const uint8_t* data, size_t len) {
  // Empty datagrams and ones longer than a batch buffer are dropped here; Add relies on this
  // check.
  if (done() || len == 0 || len > kBufferSize) return;
  // A full batch is sent at once; a partial one waits for OnBurstEnd.
  if (io->toLocal.Add(data, len)) flushToLocal();
}

void WireguardProxy::OnBurstEnd() { flushToLocal(); }

void WireguardProxy::flushToLocal() { io->toLocal.Send(localConn); }

void WireguardProxy::stopTasks() {
  // The destructor also runs this. A second run only sets the flag again, because toRemote and
  // toLocal are already cleared.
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
  // If the socket fails to close, the method returns before the peer is removed.
  if (Error err = localConn.Close()) return err;
  return config.WgInterface->RemovePeer(config.RemoteKey, config.AllowedIps);
}

}  // namespace kelm::proxy
