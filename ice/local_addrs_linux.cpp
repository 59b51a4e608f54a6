/*
 * Lists the IPv4 addresses of interfaces that are up, using getifaddrs, each paired with its
 * interface name. The list is freed on every return path.
 */
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <memory>

#include "ice/detail/local_addrs.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/sockaddr_linux.h"

namespace kelm::ice {

Result<std::vector<LocalAddress>> LocalIPv4Addresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    return util::Errorf("failed listing network interfaces: %s", util::ErrnoText(errno));
  }
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> list(raw, freeifaddrs);
  std::vector<LocalAddress> out;
  for (ifaddrs* i = list.get(); i; i = i->ifa_next) {
    // An interface with several addresses yields one entry per address; entries with no address
    // are skipped.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    auto addr = util::FromSockaddr(i->ifa_addr);
    // An address that fails to convert is skipped, not reported.
    if (!addr) continue;
    out.push_back({i->ifa_name, addr->ip});
  }
  return out;
}

}  // namespace kelm::ice
