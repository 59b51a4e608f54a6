// A peer's allowed-IPs text as UpdatePeer and RemovePeer take it: split at
// the commas, each entry parsed as CIDR. What parses must hold together:
// the address is written only with the characters of an address literal
// (the entry itself goes to the route command), the network is the
// address with its host bits cleared and contains it (for an address of
// its family), and the texts of both read back to the same values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "iface/allowed_ips.h"
#include "util/netaddr.h"

namespace {

bool LiteralChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

void CheckEntry(const std::string& entry) {
  using kelm::util::IPAddr;
  auto cidr = kelm::util::ParseCIDR(entry);
  if (!cidr) return;
  std::string_view address(entry);
  address = address.substr(0, address.find('/'));
  for (char c : address) {
    if (!LiteralChar(c)) __builtin_trap();
  }
  const auto& net = cidr->net;
  if (net.prefix_len < 0 || net.prefix_len > net.Bits()) __builtin_trap();
  if (kelm::iface::IsMeshEntry(net) && !kelm::iface::MeshNetwork().Contains(cidr->ip)) {
    __builtin_trap();
  }
  // An IPv4-mapped address with a prefix under 96 names an IPv6 network.
  if (net.ip.Is4() == cidr->ip.Is4()) {
    if (!(cidr->ip.Masked(net.prefix_len) == net.ip) || !net.Contains(cidr->ip)) __builtin_trap();
  }
  auto ip = IPAddr::Parse(cidr->ip.String());
  if (!ip || !(*ip == cidr->ip)) __builtin_trap();
  auto again = kelm::util::ParseCIDR(net.String());
  if (!again || !(again->net == net)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto entries = kelm::iface::SplitAllowedIPs(text);
  if (entries.empty()) __builtin_trap();
  size_t length = entries.size() - 1;  // the commas
  for (const auto& entry : entries) {
    length += entry.size();
    CheckEntry(entry);
  }
  if (length != text.size()) __builtin_trap();
  return 0;
}
