/*
 * Sorts addresses into public and non-public by fixed ranges, and uses that with the candidate
 * types to pick the relayed or the direct way for an ICE pair.
 */
#include "client/internal/peer/path.h"

namespace kelm::peer {
namespace {

bool In4(const std::array<uint8_t, 4>& a, uint8_t b0, uint8_t b1, int prefix) {
  uint32_t ip = (uint32_t{a[0]} << 24) | (uint32_t{a[1]} << 16) | (uint32_t{a[2]} << 8) | a[3];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
  return (ip & mask) == (net & mask);
}

}  // namespace

bool IsPublicIP(const util::IPAddr& ip) {
  if (ip.empty()) return true;
  if (ip.Is4()) {
    auto a = ip.V4Bytes();
    if (In4(a, 127, 0, 8)) return false;                      // loopback
    if (In4(a, 169, 254, 16)) return false;                   // link-local unicast
    if (a[0] == 224 && a[1] == 0 && a[2] == 0) return false;  // link-local multicast
    if (In4(a, 10, 0, 8) || In4(a, 172, 16, 12) || In4(a, 192, 168, 16)) return false;
    return true;
  }
  const auto& b = ip.bytes();
  bool loopback = b[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && b[i] == 0;
  if (loopback) return false;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  // The flag bits of the second byte are ignored, so ff02:: and ff12:: both count as link-local
  // scope, while ff05:: stays public.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return false;  // link-local multicast scope
  if ((b[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  return true;
}

bool shouldUseProxy(const ice::CandidatePair& pair) {
  // An address that does not parse, such as a host name, becomes the empty address and so counts
  // as public.
  util::IPAddr remote = util::IPAddr::Parse(pair.Remote.Address).value_or(util::IPAddr());
  util::IPAddr local = util::IPAddr::Parse(pair.Local.Address).value_or(util::IPAddr());
  bool remotePublic = IsPublicIP(remote);
  bool localPublic = IsPublicIP(local);
  using ice::CandidateType;
  if (pair.Local.Type == CandidateType::Relay || pair.Remote.Type == CandidateType::Relay)
    return true;
  if (remotePublic && pair.Remote.Type == CandidateType::Host) return false;
  if (localPublic && pair.Local.Type == CandidateType::Host) return false;
  if (pair.Local.Type == CandidateType::Host && pair.Remote.Type == CandidateType::Host &&
      !remotePublic && !localPublic) {
    return false;
  }
  return true;
}

}  // namespace kelm::peer
