/*
 * Converts IP addresses between their bytes in network order and text, with the system's inet_pton
 * and inet_ntop.
 */
#include <arpa/inet.h>

#include <cstring>

#include "util/detail/ip_text.h"

namespace kelm::util {

std::optional<std::array<uint8_t, 16>> ReadIPv6Text(const std::string& text) {
  in6_addr a6{};
  // inet_pton returns 1 only for a valid address; 0 and -1 both give nothing.
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
  std::array<uint8_t, 16> bytes;
  std::memcpy(bytes.data(), &a6, bytes.size());
  return bytes;
}

std::string IPv4Text(const uint8_t* bytes4) {
  char buf[INET_ADDRSTRLEN];
  // INET_ADDRSTRLEN is large enough for the longest IPv4 text and its terminating null.
  inet_ntop(AF_INET, bytes4, buf, sizeof buf);
  return buf;
}

std::string IPv6Text(const uint8_t* bytes16) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes16, buf, sizeof buf);
  return buf;
}

}  // namespace kelm::util
