/*
 * Converts UDP addresses to and from system socket addresses and resolves host names. ToSockaddr
 * fills a zeroed sockaddr_storage as IPv4 or IPv6, and FromSockaddr reads either family back.
 * LookupIPs runs getaddrinfo and keeps each distinct address that FromSockaddr understands, in the
 * resolver's order; LookupIP takes the first of them.
 */
#include "util/sockaddr_linux.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "util/format.h"

namespace kelm::util {

socklen_t ToSockaddr(const UDPAddr& addr, sockaddr_storage* out) {
  // Zeroing clears the padding and, for IPv6, the flow info and scope id, which are never set
  // here.
  std::memset(out, 0, sizeof *out);
  if (addr.ip.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(out);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(addr.port);
    // Only the last four of the IP's sixteen bytes are copied, as the IPv4 address.
    std::memcpy(&sin->sin_addr, addr.ip.bytes().data() + 12, 4);
    return sizeof(sockaddr_in);
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(out);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(addr.port);
  std::memcpy(&sin6->sin6_addr, addr.ip.bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

std::optional<UDPAddr> FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr.s_addr);
    return UDPAddr{IPAddr::V4(b[0], b[1], b[2], b[3]), ntohs(sin->sin_port)};
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
    return UDPAddr{IPAddr::FromBytes16(bytes), ntohs(sin6->sin6_port)};
  }
  return std::nullopt;
}

Result<IPAddr> LookupIP(const std::string& host) {
  auto all = LookupIPs(host);
  if (!all) return all.error();
  // LookupIPs never succeeds with an empty list, so front() always exists.
  return all->front();
}

Result<std::vector<IPAddr>> LookupIPs(const std::string& host) {
  addrinfo hints{};
  // Limiting to one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* raw = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &raw); rc != 0) {
    return Errorf("lookup %s: %s", host, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> res(raw, freeaddrinfo);
  std::vector<IPAddr> out;
  for (const addrinfo* a = res.get(); a; a = a->ai_next) {
    auto addr = FromSockaddr(a->ai_addr);
    if (addr && std::find(out.begin(), out.end(), addr->ip) == out.end()) out.push_back(addr->ip);
  }
  if (out.empty()) return Errorf("lookup %s: no address", host);
  return out;
}

}  // namespace kelm::util
