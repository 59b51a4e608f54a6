// The relayed way: a local UDP socket, connected to WireGuard's listen
// port on 127.0.0.1, is the WireGuard peer's endpoint, and two copy tasks
// carry each datagram between it and the ICE connection: read once,
// written once, forgotten; nothing longer than 1,500 bytes is relayed.
//
// The copy tasks are no threads: both run on the ICE thread, the one that
// hands over what the ICE connection receives. proxyToRemote is a watch of
// the local socket that takes what is there in one call (recvmmsg) and
// sends it on in one call into the ICE library; proxyToLocal is the
// connection's receiver, which collects the datagrams of one burst and
// writes them to the socket in one call (sendmmsg). The buffers are made
// by Start; the datagram path takes no lock and allocates nothing.
//
// Close stops both tasks (once it has returned neither runs), closes the
// socket and removes the WireGuard peer.
#pragma once

#include <atomic>
#include <memory>

#include "client/internal/proxy/proxy.h"
#include "ice/fd_watch.h"
#include "util/unique_fd.h"

namespace kelm::proxy {

class WireguardProxy : public Proxy, private ice::Receiver {
 public:
  explicit WireguardProxy(Config c);
  ~WireguardProxy() override;
  WireguardProxy(const WireguardProxy&) = delete;
  WireguardProxy& operator=(const WireguardProxy&) = delete;

  Error Close() override;
  Error Start(std::shared_ptr<ice::Conn> remoteConn) override;
  proxy::Type Type() const override { return TypeWireguard; }

 private:
  struct Batches;

  Error updateEndpoint();
  // Both on the ICE thread.
  void proxyToRemote();
  void OnDatagram(const uint8_t* data, size_t len) override;  // proxyToLocal
  void OnBurstEnd() override;
  void flushToLocal();
  void cancel() { stopped.store(true, std::memory_order_release); }
  bool done() const { return stopped.load(std::memory_order_acquire); }
  void stopTasks();

  // The stop signal of the copy tasks; set once by Close.
  std::atomic<bool> stopped{false};
  Config config;
  std::shared_ptr<ice::Conn> remoteConn;
  // The local socket; empty until Start dials it.
  util::UniqueFd localConn;
  std::unique_ptr<Batches> io;
  std::unique_ptr<ice::FdWatch> toRemote;
  bool toLocal = false;
};

std::shared_ptr<WireguardProxy> NewWireguardProxy(Config config);

}  // namespace kelm::proxy
