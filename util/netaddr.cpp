/*
 * Parses, formats and masks IP addresses, networks and UDP addresses. Every IPAddr holds 16 bytes,
 * with an IPv4 address in the last four behind kV4Prefix, so Is4, String and Masked all read that
 * prefix to choose the family. ParseCIDR reads the address with IPAddr::Parse and the prefix with
 * ParseDecimal, then builds the network with Masked or ClearFrom. ResolveUDPAddr splits the text
 * with SplitHostPort, tries an address literal, and only then asks LookupIP.
 */
#include "util/netaddr.h"

#include "util/detail/ip_text.h"
#include "util/format.h"
#include "util/strings.h"

namespace kelm::util {
namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address; V4 writes them and Is4 compares against them.
constexpr std::array<uint8_t, 12> kV4Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Accepts one to three ASCII digits with no leading zero except "0" itself, up to max: for max
// 255, "0" and "255" pass while "08", "256" and "-1" fail, the sign failing at the first-character
// check before ParseNumber runs.
std::optional<int> ParseDecimal(std::string_view s, int max) {
  if (s.empty() || s.size() > 3 || s[0] < '0' || s[0] > '9' || (s.size() > 1 && s[0] == '0')) {
    return std::nullopt;
  }
  auto v = ParseNumber<int>(s);
  if (!v || *v > max) return std::nullopt;
  return v;
}

// The 128 address bits with every bit from first_bit on cleared.
std::array<uint8_t, 16> ClearFrom(std::array<uint8_t, 16> bytes, int first_bit) {
  // Example: first_bit 120 zeroes byte 15 and keeps bytes 0 to 14; first_bit 128 changes nothing.
  for (int bit = first_bit; bit < 128; ++bit) {
    bytes[static_cast<size_t>(bit / 8)] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return bytes;
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IPAddr ip;
  std::copy(kV4Prefix.begin(), kV4Prefix.end(), ip.bytes_.begin());
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  ip.valid_ = true;
  return ip;
}

IPAddr IPAddr::FromBytes16(const std::array<uint8_t, 16>& bytes) {
  IPAddr ip;
  ip.bytes_ = bytes;
  ip.valid_ = true;
  return ip;
}

std::optional<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  // A colon anywhere selects IPv6 parsing; otherwise the text must be exactly four dotted decimal
  // parts.
  if (s.find(':') == std::string::npos) {
    // Four decimal parts without leading zeros, which some parsers would
    // read as octal.
    uint8_t b[4];
    std::string_view rest = text;
    for (int i = 0; i < 4; ++i) {
      auto dot = rest.find('.');
      // The first three parts must end at a dot and the fourth must not: "10.0.0" fails at its
      // third part and "1.2.3.4.5" at its fourth.
      if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
      auto part = ParseDecimal(rest.substr(0, dot), 255);
      if (!part) return std::nullopt;
      b[i] = static_cast<uint8_t>(*part);
      rest = i == 3 ? std::string_view() : rest.substr(dot + 1);
    }
    return V4(b[0], b[1], b[2], b[3]);
  }
  // The system's reader stops at the first NUL; what follows must not pass
  // unread.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  auto bytes = ReadIPv6Text(s);
  if (!bytes) return std::nullopt;
  return FromBytes16(*bytes);
}

bool IPAddr::Is4() const {
  // Only the bytes are compared, so a mapped address parsed from IPv6 text is IPv4 too.
  return valid_ && std::equal(kV4Prefix.begin(), kV4Prefix.end(), bytes_.begin());
}

std::array<uint8_t, 4> IPAddr::V4Bytes() const {
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::string IPAddr::String() const {
  if (!valid_) return "<nil>";
  // IPv4 text reads only the last four bytes, so a mapped address prints as a.b.c.d.
  return Is4() ? IPv4Text(bytes_.data() + 12) : IPv6Text(bytes_.data());
}

IPAddr IPAddr::Masked(int prefix_len) const {
  IPAddr out = *this;
  out.bytes_ = ClearFrom(bytes_, (Is4() ? 96 : 0) + prefix_len);
  return out;
}

bool IPNet::Contains(const IPAddr& addr) const {
  // The families must match, so even an IPv6 ::/0 contains no IPv4 address; ip is held with host
  // bits cleared, so the masked address must equal it.
  return !addr.empty() && addr.Is4() == ip.Is4() && addr.Masked(prefix_len) == ip;
}

// Two prefix networks either nest or are disjoint, so testing each base address against the other
// network is enough.
bool IPNet::Overlaps(const IPNet& other) const { return Contains(other.ip) || other.Contains(ip); }

std::string IPNet::String() const { return ip.String() + "/" + std::to_string(prefix_len); }

Result<CIDR> ParseCIDR(std::string_view text) {
  auto invalid = [&] { return Errorf("invalid CIDR address: %s", text); };
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return invalid();
  auto ip = IPAddr::Parse(text.substr(0, slash));
  if (!ip) return invalid();
  bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
  auto len = ParseDecimal(text.substr(slash + 1), v4 ? 32 : 128);
  if (!len) return invalid();
  if (!v4 && ip->Is4()) {
    // An IPv4-mapped address written in IPv6 form: its prefix counts over
    // all 128 bits. From 96 on it names an IPv4 network; a shorter one
    // reaches past the mapped range and is an IPv6 network.
    if (*len >= 96) return CIDR{*ip, IPNet{ip->Masked(*len - 96), *len - 96}};
    // Example: /88 clears from bit 88, the start of byte 11, leaving byte 10 as 0xff:
    // ::ff00:0:0/88, whose address is no longer IPv4.
    return CIDR{*ip, IPNet{IPAddr::FromBytes16(ClearFrom(ip->bytes(), *len)), *len}};
  }
  // The CIDR's ip keeps its host bits; only the network's address has them cleared.
  return CIDR{*ip, IPNet{ip->Masked(*len), *len}};
}

std::string UDPAddr::String() const {
  std::string host = ip.String();
  // Brackets keep an IPv6 address's colons apart from the port's; an empty address prints as
  // "<nil>:port".
  if (!ip.empty() && !ip.Is4()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view host_port) {
  // The last colon starts the port, so an unbracketed IPv6 host such as "fe80::1:5" is refused as
  // having too many colons.
  auto colon = host_port.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("address %s: missing port in address", host_port);
  }
  std::string_view host = host_port.substr(0, colon);
  std::string_view port = host_port.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Errorf("address %s: missing ']' in address", host_port);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("address %s: too many colons in address", host_port);
  }
  return std::make_pair(std::string(host), std::string(port));
}

Result<UDPAddr> ResolveUDPAddr(std::string_view host_port) {
  auto parts = SplitHostPort(host_port);
  if (!parts) return parts.error();
  auto& [host, port_text] = *parts;
  // A port that does not parse becomes -1 and falls into the range error, as does 70000.
  int port = ParseNumber<int>(port_text).value_or(-1);
  if (port < 0 || port > 65535) return Errorf("address %s: invalid port", host_port);
  // An empty host, as in ":53", gives 0.0.0.0.
  if (host.empty()) return UDPAddr{IPAddr::V4(0, 0, 0, 0), static_cast<uint16_t>(port)};
  if (auto ip = IPAddr::Parse(host)) return UDPAddr{*ip, static_cast<uint16_t>(port)};
  // Only a host that is not an address literal reaches the system resolver.
  auto ip = LookupIP(host);
  if (!ip) return ip.error();
  return UDPAddr{*ip, static_cast<uint16_t>(port)};
}

}  // namespace kelm::util
