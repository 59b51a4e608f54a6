/*
 * Resolves a host name or literal to the text of its first IPv4 address, asking getaddrinfo for
 * IPv4 datagram results only. It gives nothing when the lookup fails or the address cannot be
 * converted.
 */
#include <netdb.h>

#include <memory>

#include "ice/detail/resolve.h"
#include "util/sockaddr_linux.h"

namespace kelm::ice {

std::optional<std::string> ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &raw) != 0 || !raw) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> res(raw, freeaddrinfo);
  // Only the first result is used.
  auto addr = util::FromSockaddr(res->ai_addr);
  if (!addr) return std::nullopt;
  return addr->ip.String();
}

}  // namespace kelm::ice
