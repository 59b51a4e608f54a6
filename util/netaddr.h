// IP addresses, networks and UDP addresses as plain values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kelm::util {

// An IPv4 or IPv6 address, or the empty address. IPv4 addresses are held
// in their IPv4-mapped IPv6 form, so ::ffff:a.b.c.d and a.b.c.d are one
// value.
class IPAddr {
 public:
  IPAddr() = default;
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IPAddr FromBytes16(const std::array<uint8_t, 16>& bytes);
  // An address literal (dotted IPv4 or IPv6 text); nothing for anything else.
  static std::optional<IPAddr> Parse(std::string_view text);

  bool empty() const { return !valid_; }
  // An IPv4 address (also when it was written in IPv4-mapped form).
  bool Is4() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // The four IPv4 bytes; meaningful only when Is4().
  std::array<uint8_t, 4> V4Bytes() const;

  // Dotted form for IPv4, RFC 5952 form for IPv6, "<nil>" when empty.
  std::string String() const;

  // The address with all but the first prefix_len bits of its own family
  // cleared.
  IPAddr Masked(int prefix_len) const;

  friend bool operator==(const IPAddr&, const IPAddr&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
  bool valid_ = false;
};

// A network: an address with its host bits cleared, and a prefix length.
struct IPNet {
  IPAddr ip;
  int prefix_len = 0;

  // Address bits of the family: 32 or 128.
  int Bits() const { return ip.Is4() ? 32 : 128; }
  bool Contains(const IPAddr& addr) const;
  // Whether the two share an address: one holds the other.
  bool Overlaps(const IPNet& other) const;
  // "a.b.c.d/n".
  std::string String() const;
  friend bool operator==(const IPNet&, const IPNet&) = default;
};

// The two parts of a CIDR text: the address as written, and its network.
struct CIDR {
  IPAddr ip;
  IPNet net;
};

// Parses "address/prefix". The error names the text as an invalid CIDR
// address.
Result<CIDR> ParseCIDR(std::string_view text);

struct UDPAddr {
  IPAddr ip;
  uint16_t port = 0;

  // "1.2.3.4:5" or "[fe80::1]:5".
  std::string String() const;
  friend bool operator==(const UDPAddr&, const UDPAddr&) = default;
};

// Resolves "host:port" (an IPv6 host in brackets) to a UDP address; a host
// that is not an address literal is looked up with the system resolver.
Result<UDPAddr> ResolveUDPAddr(std::string_view host_port);

// The first address of host, looked up with the system resolver; errors as
// "lookup <host>: <reason>". The conversions to and from the system's
// socket addresses are in sockaddr_linux.h.
Result<IPAddr> LookupIP(const std::string& host);
// Every address of host, in the resolver's order, each once.
Result<std::vector<IPAddr>> LookupIPs(const std::string& host);

// Splits "host:port" / "[host]:port" into its two parts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view host_port);

}  // namespace kelm::util
