// Between the ICE layer's values and libnice's.
#pragma once

#include <nice/agent.h>

#include <optional>
#include <string>

#include "ice/candidate.h"
#include "ice/detail/nice_owned.h"
#include "util/netaddr.h"
#include "util/result.h"

namespace kelm::ice {

// n characters of the ICE alphabet (RFC 8445 ice-char), from the system's
// random source.
std::string RandomIceChars(size_t n);

std::string AddressText(const NiceAddress& a);
Candidate FromNice(const NiceCandidate& n);
// A libnice remote candidate of stream and component 1; an error for what
// the agent cannot use.
Result<NiceCandidatePtr> ToNice(const Candidate& c, guint stream);
// An IPv4 address literal and a port; false for anything else.
bool SetIPv4(NiceAddress* out, const std::string& text, uint16_t port);

// Loopback (127.0.0.0/8) and link-local (169.254.0.0/16) addresses: never
// of use between two machines.
bool IsLocalOnly(const util::IPAddr& ip);

}  // namespace kelm::ice
