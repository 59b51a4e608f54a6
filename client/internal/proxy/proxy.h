// The two ways of pointing a WireGuard peer at the path that ICE found:
// directly at the remote address (NoProxy), or at a local relay socket
// whose datagrams two copy tasks carry through the ICE connection
// (WireguardProxy).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "ice/agent.h"
#include "iface/iface.h"
#include "util/error.h"
#include "util/key.h"

namespace kelm::proxy {

// A proxy kind: "NoProxy" or "Wireguard".
using Type = std::string;
inline const Type TypeNoProxy = "NoProxy";
inline const Type TypeWireguard = "Wireguard";

// The keep-alive interval of every WireGuard peer that a proxy sets up.
inline constexpr std::chrono::seconds KeepAlive{25};

// The per-peer settings of the proxy layer; every proxy gets its own copy.
struct Config {
  // This machine's tunnel address, CIDR text.
  std::string WgAddr;
  // The local WireGuard socket address, "127.0.0.1:<listen port>".
  std::string WgListenAddr;
  std::string RemoteKey;
  // Owned by the engine, shared by all proxies.
  std::shared_ptr<iface::WGIface> WgInterface;
  // The remote peer's allowed IPs, comma-separated.
  std::string AllowedIps;
  std::optional<util::Key> PreSharedKey;
  // The keep-alive that Start gives the peer. Zero for the end that waits
  // for the other end's handshake (a device given a keep-alive starts one
  // at once, and two that start together cross); the peer connection then
  // adds KeepAlive itself.
  std::chrono::seconds InitialKeepAlive = KeepAlive;
};

// Started once with the ICE connection, closed once; never reused.
class Proxy {
 public:
  virtual ~Proxy() = default;
  virtual Error Close() = 0;
  virtual Error Start(std::shared_ptr<ice::Conn> remoteConn) = 0;
  virtual proxy::Type Type() const = 0;
};

}  // namespace kelm::proxy
