#include <netdb.h>

#include "ice/resolve.h"
#include "util/sockaddr_linux.h"

namespace kelm::ice {

std::optional<std::string> ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  auto addr = util::FromSockaddr(res->ai_addr);
  freeaddrinfo(res);
  if (!addr) return std::nullopt;
  return addr->ip.String();
}

}  // namespace kelm::ice
