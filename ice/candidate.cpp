#include "ice/candidate.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "util/format.h"

namespace kelm::ice {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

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

template <class T>
bool ParseNumber(std::string_view s, T max, T* out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > max) return false;
  *out = static_cast<T>(v);
  return true;
}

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
  return "unknown";
}

std::string Candidate::Marshal() const {
  std::string out = util::Sprintf("%s %d %s %d %s %d typ %s", Foundation, Component,
                                  Lower(Transport), Priority, Address, Port,
                                  CandidateTypeName(Type));
  if (!RelatedAddress.empty()) out += util::Sprintf(" raddr %s", RelatedAddress);
  // The two are optional each on its own; a related port that came alone
  // goes out alone.
  if (!RelatedAddress.empty() || RelatedPort != 0) out += util::Sprintf(" rport %d", RelatedPort);
  return out;
}

std::string Candidate::String() const {
  std::string network = Lower(Transport) + (Address.find(':') != std::string::npos ? "6" : "4");
  std::string out = util::Sprintf("%s %s %s", network, CandidateTypeName(Type), HostPort(Address, Port));
  if (!RelatedAddress.empty()) out += " related " + HostPort(RelatedAddress, RelatedPort);
  return out;
}

Result<Candidate> ParseCandidate(std::string_view text) {
  std::string_view body = text;
  constexpr std::string_view kPrefix = "candidate:";
  if (body.size() >= kPrefix.size() && Lower(body.substr(0, kPrefix.size())) == kPrefix) {
    body.remove_prefix(kPrefix.size());
  }
  std::vector<std::string_view> f = Fields(body);
  if (f.size() < 8) return Invalid(text, "too few fields");

  Candidate c;
  if (f[0].empty() || f[0].size() > 32 || !IceChars(f[0])) return Invalid(text, "invalid foundation");
  c.Foundation = std::string(f[0]);
  if (!ParseNumber<uint16_t>(f[1], 256, &c.Component) || c.Component == 0) {
    return Invalid(text, "invalid component");
  }
  c.Transport = Lower(f[2]);
  if (!ParseNumber<uint32_t>(f[3], UINT32_MAX, &c.Priority)) return Invalid(text, "invalid priority");
  c.Address = std::string(f[4]);
  if (!ParseNumber<uint16_t>(f[5], 65535, &c.Port)) return Invalid(text, "invalid port");
  if (Lower(f[6]) != "typ") return Invalid(text, "missing typ");
  std::string type = Lower(f[7]);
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
    std::string name = Lower(f[i]);
    if (name == "raddr") {
      c.RelatedAddress = std::string(f[i + 1]);
    } else if (name == "rport") {
      if (!ParseNumber<uint16_t>(f[i + 1], 65535, &c.RelatedPort)) {
        return Invalid(text, "invalid related port");
      }
    }
  }
  return c;
}

}  // namespace kelm::ice
