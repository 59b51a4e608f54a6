// ICE candidates and their text form.
//
// The text form is the candidate attribute of RFC 8839 without the leading
// "candidate:", as other ICE implementations read it:
//
//   foundation component transport priority address port typ type
//       [raddr address rport port]
//
// with the transport in lower case. The parser also takes a leading
// "candidate:" and a transport or type in either case, and skips
// extensions that it does not know.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelm::ice {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relay };

// "host", "srflx", "prflx", "relay".
std::string_view CandidateTypeName(CandidateType type);

struct Candidate {
  std::string Foundation;
  uint16_t Component = 1;
  // Lower case; the agent speaks "udp" only.
  std::string Transport = "udp";
  uint32_t Priority = 0;
  // The connection address as written: an IP address literal, or a name
  // the agent does not use (such as a multicast DNS name).
  std::string Address;
  uint16_t Port = 0;
  CandidateType Type = CandidateType::Host;
  // Empty for a host candidate.
  std::string RelatedAddress;
  uint16_t RelatedPort = 0;

  // The text form above.
  std::string Marshal() const;
  // For log lines: "udp4 host 127.0.0.1:46970",
  // "udp4 srflx 203.0.113.5:61000 related 10.0.0.7:40000".
  std::string String() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

Result<Candidate> ParseCandidate(std::string_view text);

struct CandidatePair {
  Candidate Local;
  Candidate Remote;
};

}  // namespace kelm::ice
