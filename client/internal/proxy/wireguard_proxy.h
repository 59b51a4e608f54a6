// The relayed way: a local UDP socket, connected to WireGuard's listen
// port on 127.0.0.1, is the WireGuard peer's endpoint, and two copy tasks
// carry each datagram between it and the ICE connection: read once,
// written once, forgotten. Each task has one 1,500-byte buffer; the
// datagram path takes no lock and allocates nothing.
//
// Close stops and joins the copy tasks. The task that reads the ICE
// connection ends once the ICE agent is closed, which its owner does
// before closing the proxy.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "client/internal/proxy/proxy.h"

namespace kelm::proxy {

class WireguardProxy : public Proxy {
 public:
  explicit WireguardProxy(Config c) : config(std::move(c)) {}
  ~WireguardProxy() override;
  WireguardProxy(const WireguardProxy&) = delete;
  WireguardProxy& operator=(const WireguardProxy&) = delete;

  Error Close() override;
  Error Start(std::shared_ptr<ice::Conn> remoteConn) override;
  proxy::Type Type() const override { return TypeWireguard; }

 private:
  Error updateEndpoint();
  void proxyToRemote();
  void proxyToLocal();
  void cancel() { stopped.store(true, std::memory_order_release); }
  bool done() const { return stopped.load(std::memory_order_acquire); }
  void stopTasks();

  // The stop signal of the copy tasks; set once by Close.
  std::atomic<bool> stopped{false};
  Config config;
  std::shared_ptr<ice::Conn> remoteConn;
  // The local socket; -1 until Start dials it.
  int localConn = -1;
  std::thread toRemote;
  std::thread toLocal;
};

std::shared_ptr<WireguardProxy> NewWireguardProxy(Config config);

}  // namespace kelm::proxy
