/*
 * Converts between the ICE layer's candidates and libnice's. It draws random ICE credentials and
 * checks IPv4 addresses. Only UDP, component 1 and IPv4 literals pass into libnice; anything else
 * is an error.
 */
#include "ice/detail/nice_convert.h"

#include <sodium.h>

#include <vector>

#include "util/format.h"

namespace kelm::ice {

std::string RandomIceChars(size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // 64 characters: six bits of a random byte pick one uniformly, and one
  // draw serves the whole text.
  static_assert(sizeof kChars - 1 == 64);
  std::string out(n, 'A');
  std::vector<unsigned char> bytes(n);
  randombytes_buf(bytes.data(), n);
  // For example, byte 200 (binary 11001000) & 63 is 8, which picks 'I'.
  for (size_t i = 0; i < n; ++i) out[i] = kChars[bytes[i] & 63];
  return out;
}

std::string AddressText(const NiceAddress& a) {
  // NICE_ADDRESS_STRING_LEN is libnice's size for the longest address text.
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

Candidate FromNice(const NiceCandidate& n) {
  Candidate c;
  c.Foundation = n.foundation;
  c.Component = static_cast<uint16_t>(n.component_id);
  c.Transport = "udp";
  c.Priority = n.priority;
  c.Address = AddressText(n.addr);
  c.Port = static_cast<uint16_t>(nice_address_get_port(&n.addr));
  switch (n.type) {
    case NICE_CANDIDATE_TYPE_HOST: c.Type = CandidateType::Host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: c.Type = CandidateType::ServerReflexive; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: c.Type = CandidateType::PeerReflexive; break;
    case NICE_CANDIDATE_TYPE_RELAYED: c.Type = CandidateType::Relay; break;
  }
  // Host candidates never carry a related address; the others carry one only when libnice's base
  // address is valid.
  if (c.Type != CandidateType::Host && nice_address_is_valid(&n.base_addr)) {
    c.RelatedAddress = AddressText(n.base_addr);
    c.RelatedPort = static_cast<uint16_t>(nice_address_get_port(&n.base_addr));
  }
  return c;
}

bool SetIPv4(NiceAddress* out, const std::string& text, uint16_t port) {
  auto ip = util::IPAddr::Parse(text);
  // An IPv6 literal or a host name such as "0a1b2c3d.local" stops here.
  if (!ip || !ip->Is4()) return false;
  nice_address_init(out);
  // libnice is given IPAddr's own text for the address, not the caller's.
  if (!nice_address_set_from_string(out, ip->String().c_str())) return false;
  nice_address_set_port(out, port);
  return true;
}

bool IsLocalOnly(const util::IPAddr& ip) {
  if (!ip.Is4()) return false;
  auto b = ip.V4Bytes();
  return b[0] == 127 || (b[0] == 169 && b[1] == 254);
}

// Transport and component are checked before anything is allocated. On the later error the owner
// frees the half-built candidate.
Result<NiceCandidatePtr> ToNice(const Candidate& c, guint stream) {
  if (c.Transport != "udp") return util::Errorf("unsupported ICE transport %s", c.Transport);
  if (c.Component != 1) return util::Errorf("unsupported ICE component %d", c.Component);
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  switch (c.Type) {
    case CandidateType::Host: type = NICE_CANDIDATE_TYPE_HOST; break;
    case CandidateType::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case CandidateType::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case CandidateType::Relay: type = NICE_CANDIDATE_TYPE_RELAYED; break;
  }
  NiceCandidatePtr n(nice_candidate_new(type));
  n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  n->stream_id = stream;
  n->component_id = 1;
  n->priority = c.Priority;
  // A foundation longer than libnice's field is cut to fit, terminator included.
  g_strlcpy(n->foundation, c.Foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (!SetIPv4(&n->addr, c.Address, c.Port)) {
    return util::Errorf("ICE candidate address %s is not an IPv4 address", c.Address);
  }
  // A related address that is not IPv4 leaves base_addr unset, and the candidate is still
  // returned.
  if (!c.RelatedAddress.empty()) SetIPv4(&n->base_addr, c.RelatedAddress, c.RelatedPort);
  return n;
}

}  // namespace kelm::ice
