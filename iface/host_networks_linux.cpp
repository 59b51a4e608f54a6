/*
 * Lists every address of every interface through getifaddrs and turns each into the network it
 * sits on. The netmask's leading one bits give the prefix length, and the address masked to that
 * length gives the network. Entries without an address or netmask, or whose sockaddr FromSockaddr
 * cannot read, are skipped.
 */
#include <ifaddrs.h>

#include <bit>
#include <cerrno>
#include <memory>

#include "iface/host_networks.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/sockaddr_linux.h"

namespace kelm::iface {
namespace {

// The leading one bits of a netmask.
int PrefixLength(const util::IPAddr& mask) {
  const auto& bytes = mask.bytes();
  int bits = 0;
  for (size_t i = mask.Is4() ? 12 : 0; i < bytes.size(); ++i) {
    int ones = std::countl_one(bytes[i]);
    bits += ones;
    // Stops at the first byte that is not all ones, so no bit after a gap is counted.
    if (ones < 8) break;
  }
  return bits;
}

}  // namespace

Result<std::vector<ConnectedNetwork>> ConnectedNetworks() {
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return util::Errorf("failed listing the network interfaces: %s", util::ErrnoText(errno));
  }
  // Frees the list on every return below.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  std::vector<ConnectedNetwork> out;
  for (const ifaddrs* i = list.get(); i; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask) continue;
    auto addr = util::FromSockaddr(i->ifa_addr);
    auto mask = util::FromSockaddr(i->ifa_netmask);
    if (!addr || !mask) continue;
    int len = PrefixLength(mask->ip);
    out.push_back({i->ifa_name, {addr->ip.Masked(len), len}});
  }
  return out;
}

}  // namespace kelm::iface
