/*
 * Converts ICE candidates to and from their space-separated text form, and formats them for log
 * lines. ParseCandidate splits the text with Fields and checks the eight fixed fields in order. It
 * then reads raddr and rport from the name and value pairs that follow. Marshal writes the same
 * fields back, and String builds a shorter address view through HostPort. Every parse error is
 * built by Invalid and carries only the reason.
 */
#include "ice/candidate.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "util/format.h"
#include "util/strings.h"

namespace kelm::ice {
namespace {

// Splits on the space character only, so runs of spaces and leading or trailing spaces give no
// empty field, and a tab stays inside a field.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// An empty string passes, so callers that need a non-empty value check the size themselves.
bool IceChars(std::string_view s) {
  // ice-char of RFC 8839: ALPHA / DIGIT / "+" / "/".
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  });
}

// The callers log the text beside the error, so the error holds only why.
Error Invalid(std::string_view /*text*/, std::string_view why) {
  return util::Errorf("invalid ICE candidate: %s", std::string(why));
}

std::string HostPort(const std::string& address, uint16_t port) {
  // A colon marks an IPv6 literal, which is bracketed so the port can be split off again:
  // "2001:db8::1" with port 5000 gives "[2001:db8::1]:5000".
  if (address.find(':') != std::string::npos) return util::Sprintf("[%s]:%d", address, port);
  return util::Sprintf("%s:%d", address, port);
}

}  // namespace

std::string_view CandidateTypeName(CandidateType type) {
  switch (type) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "unknown";
}

std::string Candidate::Marshal() const {
  std::string out =
      util::Sprintf("%s %d %s %d %s %d typ %s", Foundation, Component, util::Lower(Transport),
                    Priority, Address, Port, CandidateTypeName(Type));
  if (!RelatedAddress.empty()) out += util::Sprintf(" raddr %s", RelatedAddress);
  // The two are optional each on its own; a related port that came alone
  // goes out alone.
  if (!RelatedAddress.empty() || RelatedPort != 0) out += util::Sprintf(" rport %d", RelatedPort);
  return out;
}

std::string Candidate::String() const {
  // The family digit comes from the address text alone: a colon gives 6, and anything else,
  // including a name, gives 4.
  std::string network =
      util::Lower(Transport) + (Address.find(':') != std::string::npos ? "6" : "4");
  std::string out =
      util::Sprintf("%s %s %s", network, CandidateTypeName(Type), HostPort(Address, Port));
  // A related port is shown only together with a related address.
  if (!RelatedAddress.empty()) out += " related " + HostPort(RelatedAddress, RelatedPort);
  return out;
}

Result<Candidate> ParseCandidate(std::string_view text) {
  std::string_view body = text;
  constexpr std::string_view kPrefix = "candidate:";
  // The prefix is optional and matched in any case.
  if (body.size() >= kPrefix.size() && util::Lower(body.substr(0, kPrefix.size())) == kPrefix) {
    body.remove_prefix(kPrefix.size());
  }
  std::vector<std::string_view> f = Fields(body);
  if (f.size() < 8) return Invalid(text, "too few fields");

  Candidate c;
  // A foundation must be 1 to 32 ice-chars.
  if (f[0].empty() || f[0].size() > 32 || !IceChars(f[0]))
    return Invalid(text, "invalid foundation");
  c.Foundation = std::string(f[0]);
  auto component = util::ParseNumber<uint16_t>(f[1]);
  // Components run from 1 to 256, so 0 and 257 are refused although both fit a uint16_t.
  if (!component || *component == 0 || *component > 256) {
    return Invalid(text, "invalid component");
  }
  c.Component = *component;
  // The transport is lowered but not checked here; any word is kept.
  c.Transport = util::Lower(f[2]);
  auto priority = util::ParseNumber<uint32_t>(f[3]);
  if (!priority) return Invalid(text, "invalid priority");
  c.Priority = *priority;
  // Kept as written and unchecked, so a name such as an mDNS name parses; whether it is usable is
  // left to the agent.
  c.Address = std::string(f[4]);
  auto port = util::ParseNumber<uint16_t>(f[5]);
  if (!port) return Invalid(text, "invalid port");
  c.Port = *port;
  if (util::Lower(f[6]) != "typ") return Invalid(text, "missing typ");
  std::string type = util::Lower(f[7]);
  if (type == "host") {
    c.Type = CandidateType::Host;
  } else if (type == "srflx") {
    c.Type = CandidateType::ServerReflexive;
  } else if (type == "prflx") {
    c.Type = CandidateType::PeerReflexive;
  } else if (type == "relay") {
    c.Type = CandidateType::Relay;
  } else {
    return Invalid(text, "unknown candidate type");
  }

  // Extensions come as name and value pairs.
  for (size_t i = 8; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return Invalid(text, "extension without a value");
    std::string name = util::Lower(f[i]);
    if (name == "raddr") {
      c.RelatedAddress = std::string(f[i + 1]);
    } else if (name == "rport") {
      auto related_port = util::ParseNumber<uint16_t>(f[i + 1]);
      if (!related_port) return Invalid(text, "invalid related port");
      c.RelatedPort = *related_port;
    }
  }
  return c;
}

}  // namespace kelm::ice
