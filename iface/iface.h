// The tunnel interface of one engine run: a WireGuard adapter with its
// firewall rule, DNS server and address, and the WireGuard peers on it.
//
// Every change of the adapter and of its WireGuard device holds mu from
// start to end, the commands it runs included; mu is not re-entrant and no
// operation that holds it calls another that takes it (the annotations
// below are checked by clang). Lock order across packages: engine lock,
// then a connection's mutex, then mu.
//
// The operations that touch addresses, routes or the firewall act in the
// calling thread's network namespace: call them from threads of the
// namespace in which Create ran.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"
#include "util/key.h"
#include "util/mutex.h"
#include "util/netaddr.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace kelm::iface {

// The interface address: the address as written in its CIDR text, and the
// network of that text.
struct WGAddress {
  util::IPAddr IP;
  util::IPNet Network;

  // "address/prefix length", so 100.100.0.5/24 writes back as itself.
  std::string String() const;
};

// An adapter that the system made; Close takes it away.
class NetInterface {
 public:
  virtual ~NetInterface();
  virtual Error Close() = 0;
};

class WGIface {
 public:
  std::string Name;
  // Recorded only: the adapter keeps its own MTU.
  int MTU = 0;
  // Read it through GetAddress.
  WGAddress Address KELM_GUARDED_BY(addr_mu_);
  // Empty until Create has made the adapter.
  std::unique_ptr<NetInterface> Interface KELM_GUARDED_BY(mu);

  WGIface() = default;
  WGIface(const WGIface&) = delete;
  WGIface& operator=(const WGIface&) = delete;

  // Makes the firewall rule, the adapter, brings it up and gives it its
  // DNS server and address.
  Error Create() KELM_EXCLUDES(mu);
  // Closes the adapter; the firewall rule of our own table stays, the
  // copies in the host's firewall chains go. Only after Create made an
  // adapter. (An object dropped without Close closes its adapter, but the
  // host's chains keep the rule until the next Create cleans them.)
  Error Close() KELM_EXCLUDES(mu);
  // Replaces the adapter's address. Only after Create made an adapter.
  Error UpdateAddr(const std::string& address) KELM_EXCLUDES(mu);
  std::string GetName() const;
  WGAddress GetAddress() const KELM_EXCLUDES(addr_mu_);
  // Whether Create has made an adapter (which Close then closes).
  bool HasAdapter() const KELM_EXCLUDES(mu);

  // The device's private key and listen port; removes every peer.
  Error Configure(const util::Key& privateKey, int64_t port) KELM_EXCLUDES(mu);
  // The same with the key as key text: a text that does not parse gives
  // the parser's error.
  Error Configure(const std::string& privateKey, int64_t port) KELM_EXCLUDES(mu);
  // Adds or updates one peer; allowedIps is comma-separated CIDR text.
  // Networks that are not inside the mesh get a route through the
  // interface, from the own tunnel address.
  Error UpdatePeer(const std::string& tunnelAddress, const std::string& peerKey,
                   const std::string& allowedIps, std::chrono::nanoseconds keepAlive,
                   const util::UDPAddr& endpoint, const std::optional<util::Key>& preSharedKey)
      KELM_EXCLUDES(mu);
  // Deletes the routes that UpdatePeer added for allowedIps and removes
  // the peer.
  Error RemovePeer(const std::string& peerKey, const std::string& allowedIps) KELM_EXCLUDES(mu);
  // Sets only the peer's keep-alive interval, when the device has the peer
  // (a removed peer stays removed).
  Error SetPeerKeepAlive(const std::string& peerKey, std::chrono::nanoseconds keepAlive)
      KELM_EXCLUDES(mu);
  // When the device last completed a handshake with the peer; the epoch
  // when it has not yet. A device read like every other, under mu.
  Result<std::chrono::system_clock::time_point> LastHandshake(const std::string& peerKey)
      KELM_EXCLUDES(mu);
  Error AddAllowedIP(const std::string& peerKey, const std::string& allowedIp) KELM_EXCLUDES(mu);
  Error RemoveAllowedIP(const std::string& peerKey, const std::string& allowedIp) KELM_EXCLUDES(mu);
  // The device's listen port; takes no lock.
  Result<int> GetListenPort();

 private:
  friend std::pair<std::shared_ptr<WGIface>, Error> NewWGIFace(const std::string& name,
                                                               const std::string& address, int mtu);
  Error assignAddr(uint64_t luid, const WGAddress& address) KELM_REQUIRES(mu);

  mutable util::Mutex mu;
  // Guards only the copy of Address, so that GetAddress never waits for a
  // change of the adapter; taken alone or after mu.
  mutable util::Mutex addr_mu_ KELM_ACQUIRED_AFTER(mu);
};

// Makes the object; the address is CIDR text. The object also comes back
// when the error is set (then without an address).
std::pair<std::shared_ptr<WGIface>, Error> NewWGIFace(const std::string& name,
                                                      const std::string& address, int mtu);

// Parses CIDR text into the address as written and its network.
Result<WGAddress> parseAddress(const std::string& address);

}  // namespace kelm::iface
