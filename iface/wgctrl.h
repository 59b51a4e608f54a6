// WireGuard device control: read a device by name, apply a configuration.
//
// A plain data model of a device and of a configuration with optional
// fields and flags for partial updates, and a client that talks to the
// device. Each user opens a client, makes its calls and closes it; nothing
// holds a device between operations.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/key.h"
#include "util/netaddr.h"
#include "util/result.h"

namespace kelm::iface {

// The answer for a name that no WireGuard device has.
extern const Error ErrDeviceNotExist;  // "device does not exist"

// A peer as the device reports it. The pre-shared key itself is never read
// out, only whether there is one.
struct Peer {
  util::Key PublicKey;
  bool HasPresharedKey = false;
  std::optional<util::UDPAddr> Endpoint;
  std::chrono::seconds PersistentKeepaliveInterval{0};
  // In the device's order.
  std::vector<util::IPNet> AllowedIPs;
  // When the last handshake with the peer completed; the epoch when none
  // has.
  std::chrono::system_clock::time_point LastHandshakeTime{};
};

struct Device {
  std::string Name;
  int ListenPort = 0;
  int FirewallMark = 0;
  // In the device's order.
  std::vector<Peer> Peers;
};

struct PeerConfig {
  util::Key PublicKey;
  bool Remove = false;
  // Change the peer only when the device has it already.
  bool UpdateOnly = false;
  std::optional<util::Key> PresharedKey;
  std::optional<util::UDPAddr> Endpoint;
  // The device takes whole seconds.
  std::optional<std::chrono::nanoseconds> PersistentKeepaliveInterval;
  // AllowedIPs replace the peer's list instead of adding to it.
  bool ReplaceAllowedIPs = false;
  std::vector<util::IPNet> AllowedIPs;
};

struct DeviceConfig {
  std::optional<util::Key> PrivateKey;
  std::optional<int> ListenPort;
  std::optional<int> FirewallMark;
  // Peers replace every peer of the device.
  bool ReplacePeers = false;
  std::vector<PeerConfig> Peers;
};

class WGClient {
 public:
  virtual ~WGClient() = default;
  // ErrDeviceNotExist when no device has the name.
  virtual Result<Device> GetDevice(const std::string& name) = 0;
  virtual Error ConfigureDevice(const std::string& name, const DeviceConfig& config) = 0;
  virtual Error Close() = 0;
};

Result<std::unique_ptr<WGClient>> NewWGClient();

}  // namespace kelm::iface
