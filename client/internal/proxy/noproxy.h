// The direct way: the WireGuard peer's endpoint is the remote candidate's
// address with the remote WireGuard port; the ICE connection carries
// nothing of WireGuard's.
#pragma once

#include "client/internal/proxy/proxy.h"

namespace kelm::proxy {

class NoProxy : public Proxy {
 public:
  NoProxy(Config c, int remoteWgListenPort)
      : config(std::move(c)), RemoteWgListenPort(remoteWgListenPort) {}

  Error Close() override;
  Error Start(std::shared_ptr<ice::Conn> remoteConn) override;
  proxy::Type Type() const override { return TypeNoProxy; }

 private:
  Config config;
  int RemoteWgListenPort;
};

std::shared_ptr<NoProxy> NewNoProxy(Config config, int remoteWgListenPort);

}  // namespace kelm::proxy
