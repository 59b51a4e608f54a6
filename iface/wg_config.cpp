// The WireGuard device behind the adapter: private key, listen port, peers
// and the routes to the networks behind them.
#include <algorithm>

#include "iface/allowed_ips.h"
#include "iface/detail/route.h"
#include "iface/iface.h"
#include "iface/wgctrl.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::iface {
namespace {

// Applies one configuration to the device named name, which must exist.
// Called under the caller's lock.
Error configureDevice(const std::string& name, const DeviceConfig& config) {
  // Opens a fresh client for this one call. GetDevice runs first, so a missing device gives its
  // error and nothing is configured. The Close error is dropped, so the result is GetDevice's
  // error or else ConfigureDevice's.
  auto client = NewWGClient();
  if (!client) return client.error();
  WGClient& wg = **client;
  Error result;
  if (auto dev = wg.GetDevice(name); !dev) {
    result = dev.error();
  } else {
    log::Debugf("got Wireguard device %s", name);
    result = wg.ConfigureDevice(name, config);
  }
  IgnoreError(wg.Close(), "the device's answer is what counts");
  return result;
}

// The device's record of the peer with that key text.
Result<Peer> getPeer(const std::string& name, const std::string& peerKey) {
  // The client is closed on both paths before the peers are scanned. Peers are matched by the text
  // form of their key, so peerKey must be in the form Key::String produces. The first match wins;
  // if none matches, the result is "peer not found".
  auto client = NewWGClient();
  if (!client) return client.error();
  WGClient& wg = **client;
  auto close = [&] {
    if (auto err = wg.Close()) log::Errorf("failed closing Wireguard client: %v", err);
  };
  auto dev = wg.GetDevice(name);
  if (!dev) {
    close();
    return dev.error();
  }
  close();
  for (const auto& peer : dev->Peers) {
    if (peer.PublicKey.String() == peerKey) return peer;
  }
  return NewError("peer not found");
}

// The allowed IP of AddAllowedIP and RemoveAllowedIP, then the peer key:
// the first that does not parse gives its error.
Result<std::pair<util::IPNet, util::Key>> parseAllowedIPAndKey(const std::string& allowedIp,
                                                               const std::string& peerKey) {
  // The IP is parsed before the key, so when both are bad the reported error is the IP's.
  auto cidr = util::ParseCIDR(allowedIp);
  if (!cidr) return cidr.error();
  auto key = util::ParseKey(peerKey);
  if (!key) return key.error();
  return std::make_pair(cidr->net, *key);
}

// Every other field keeps its default: no Remove, no UpdateOnly and no optional value set. The
// configuration therefore names only the peer unless the caller sets more.
PeerConfig PeerWithKey(const util::Key& key) {
  PeerConfig peer;
  peer.PublicKey = key;
  return peer;
}

// ReplacePeers stays false, so the device's other peers are left as they are.
DeviceConfig OnePeer(PeerConfig peer) {
  DeviceConfig config;
  config.Peers.push_back(std::move(peer));
  return config;
}

}  // namespace

Error WGIface::Configure(const std::string& privateKey, int64_t port) {
  // A text key that does not parse is returned as is, before the lock is taken.
  auto key = util::ParseKey(privateKey);
  if (!key) return key.error();
  return Configure(*key, port);
}

Error WGIface::Configure(const util::Key& privateKey, int64_t port) {
  util::MutexLock lock(mu);
  log::Debugf("configuring Wireguard interface %s", Name);
  log::Debugf("adding Wireguard private key");
  DeviceConfig config;
  config.PrivateKey = privateKey;
  // A port that no device can take goes as one the device refuses.
  config.ListenPort = port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
  // Setting the optional to 0, instead of leaving it empty, sends a mark of 0 to the device.
  config.FirewallMark = 0;
  // With ReplacePeers set and Peers empty, every peer the device has is dropped; peers are then
  // added back through UpdatePeer.
  config.ReplacePeers = true;
  // The device's error is wrapped with the interface and the requested port, e.g. received error
  // "…" while configuring interface wg0 with port 51820.
  if (auto err = configureDevice(Name, config)) {
    return util::Errorf("received error \"%v\" while configuring interface %s with port %d", err,
                        Name, port);
  }
  return Error();
}

Error WGIface::UpdatePeer(const std::string& tunnelAddress, const std::string& peerKey,
                          const std::string& allowedIps, std::chrono::nanoseconds keepAlive,
                          const util::UDPAddr& endpoint,
                          const std::optional<util::Key>& preSharedKey) {
  util::MutexLock lock(mu);
  log::Debugf("updating interface %s peer %s: endpoint %s ", Name, peerKey, endpoint.String());
  std::string gateway = tunnelAddress.substr(0, tunnelAddress.find('/'));

  PeerConfig peer;
  // Each entry must parse as a CIDR, and the first that does not returns before the device is
  // touched. Only entries that IsMeshEntry rejects get a route through the gateway.
  for (const auto& entry : SplitAllowedIPs(allowedIps)) {
    auto cidr = util::ParseCIDR(entry);
    if (!cidr) return cidr.error();
    peer.AllowedIPs.push_back(cidr->net);
    if (!IsMeshEntry(cidr->net)) AddRoute(Name, entry, gateway);
  }
  auto key = util::ParseKey(peerKey);
  if (!key) return key.error();
  peer.PublicKey = *key;
  peer.PresharedKey = preSharedKey;
  peer.Endpoint = endpoint;
  peer.PersistentKeepaliveInterval = keepAlive;
  // The peer's allowed IPs become exactly the parsed list. UpdateOnly is false, so a peer the
  // device lacks is created.
  peer.ReplaceAllowedIPs = true;
  if (auto err = configureDevice(Name, OnePeer(std::move(peer)))) {
    return util::Errorf(
        "received error \"%v\" while updating peer on interface %s with settings: allowed ips %s, "
        "endpoint %s",
        err, Name, allowedIps, endpoint.String());
  }
  return Error();
}

Error WGIface::RemovePeer(const std::string& peerKey, const std::string& allowedIps) {
  util::MutexLock lock(mu);
  log::Debugf("Removing peer %s from interface %s ", peerKey, Name);
  auto key = util::ParseKey(peerKey);
  if (!key) return key.error();
  for (const auto& entry : SplitAllowedIPs(allowedIps)) {
    // Only what parses as a network reaches the route command, so an
    // entry can never pass for one of its options.
    auto cidr = util::ParseCIDR(entry);
    // Entries that do not parse are skipped silently instead of failing the removal.
    if (cidr && !IsMeshEntry(cidr->net)) DeleteRoute(Name, entry);
  }
  PeerConfig peer = PeerWithKey(*key);
  peer.Remove = true;
  if (auto err = configureDevice(Name, OnePeer(std::move(peer)))) {
    return util::Errorf("received error \"%v\" while removing peer %s from interface %s", err,
                        peerKey, Name);
  }
  return Error();
}

Error WGIface::SetPeerKeepAlive(const std::string& peerKey, std::chrono::nanoseconds keepAlive) {
  util::MutexLock lock(mu);
  auto key = util::ParseKey(peerKey);
  if (!key) return key.error();
  PeerConfig peer = PeerWithKey(*key);
  // UpdateOnly keeps a key that the device does not have from creating a new peer that carries
  // only a keep-alive.
  peer.UpdateOnly = true;
  peer.PersistentKeepaliveInterval = keepAlive;
  if (auto err = configureDevice(Name, OnePeer(std::move(peer)))) {
    return util::Errorf(
        "received error \"%v\" while setting the keep-alive of peer %s on interface %s", err,
        peerKey, Name);
  }
  return Error();
}

Result<std::chrono::system_clock::time_point> WGIface::LastHandshake(const std::string& peerKey) {
  util::MutexLock lock(mu);
  // getPeer opens its own client; mu stays held so no configuration change runs in between.
  auto peer = getPeer(Name, peerKey);
  if (!peer) return peer.error();
  // This is the epoch when no handshake has completed yet.
  return peer->LastHandshakeTime;
}

Error WGIface::AddAllowedIP(const std::string& peerKey, const std::string& allowedIp) {
  util::MutexLock lock(mu);
  log::Debugf("adding allowed IP to interface %s and peer %s: allowed IP %s ", Name, peerKey,
              allowedIp);
  auto parsed = parseAllowedIPAndKey(allowedIp, peerKey);
  if (!parsed) return parsed.error();
  auto& [net, key] = *parsed;
  PeerConfig peer = PeerWithKey(key);
  // ReplaceAllowedIPs stays false, so net is added to the peer's current list instead of replacing
  // it.
  peer.UpdateOnly = true;
  peer.AllowedIPs = {net};
  if (auto err = configureDevice(Name, OnePeer(std::move(peer)))) {
    return util::Errorf(
        "received error \"%v\" while adding allowed Ip to peer on interface %s with settings: "
        "allowed ips %s",
        err, Name, allowedIp);
  }
  return Error();
}

Error WGIface::RemoveAllowedIP(const std::string& peerKey, const std::string& allowedIp) {
  util::MutexLock lock(mu);
  log::Debugf("removing allowed IP from interface %s and peer %s: allowed IP %s ", Name, peerKey,
              allowedIp);
  auto parsed = parseAllowedIPAndKey(allowedIp, peerKey);
  if (!parsed) return parsed.error();
  auto& [net, key] = *parsed;
  auto current = getPeer(Name, peerKey);
  if (!current) return current.error();

  PeerConfig peer = PeerWithKey(key);
  peer.UpdateOnly = true;
  peer.ReplaceAllowedIPs = true;
  peer.AllowedIPs = current->AllowedIPs;
  const std::string target = net.String();
  // Networks are compared by their text form, and only the first equal entry is erased. If no
  // entry matches, the unchanged list is still written back.
  auto it = std::find_if(peer.AllowedIPs.begin(), peer.AllowedIPs.end(),
                         [&](const util::IPNet& have) { return have.String() == target; });
  if (it != peer.AllowedIPs.end()) peer.AllowedIPs.erase(it);
  if (auto err = configureDevice(Name, OnePeer(std::move(peer)))) {
    return util::Errorf(
        "received error \"%v\" while removing allowed IP from peer on interface %s with settings: "
        "allowed ips %s",
        err, Name, allowedIp);
  }
  return Error();
}

Result<int> WGIface::GetListenPort() {
  log::Debugf("getting Wireguard listen port of interface %s", Name);
  auto client = NewWGClient();
  if (!client) return client.error();
  // Reads through its own client, which is closed before the result is checked; mu is not taken
  // here.
  auto dev = (*client)->GetDevice(Name);
  IgnoreError((*client)->Close(), "the device's answer is what counts");
  if (!dev) return dev.error();
  log::Debugf("got Wireguard device listen port %s, %d", Name, dev->ListenPort);
  return dev->ListenPort;
}

}  // namespace kelm::iface
