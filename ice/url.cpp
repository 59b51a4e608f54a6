/*
 * Parses and prints STUN and TURN server URLs. ParseURL works left to right: it splits the scheme
 * at the first colon and sets the default port and transport from it. It then cuts off any query
 * at '?', splits the host from the port in bracketed or plain form, checks the port's range, and
 * reads a transport key. String rebuilds the text with the port always written, so
 * "turn:example.org" prints as "turn:example.org:3478?transport=udp".
 */
#include "ice/url.h"

#include <algorithm>
#include <cctype>

#include "util/format.h"
#include "util/strings.h"

namespace kelm::ice {
namespace {

bool ValidHostChar(char c) {
  // Unreserved and sub-delims of RFC 3986, the characters a reg-name uses.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == '%';
}

Error Invalid(std::string_view text, std::string_view why) {
  return util::Errorf("invalid ICE server URL %s: %s", std::string(text), std::string(why));
}

}  // namespace

std::string_view SchemeName(SchemeType scheme) {
  switch (scheme) {
    case SchemeType::STUN: return "stun";
    case SchemeType::STUNS: return "stuns";
    case SchemeType::TURN: return "turn";
    case SchemeType::TURNS: return "turns";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

// Every value other than TCP prints as "udp".
std::string_view ProtoName(ProtoType proto) { return proto == ProtoType::TCP ? "tcp" : "udp"; }

std::string URL::String() const {
  // A host containing a colon is taken as IPv6 and bracketed: "2001:db8::1" with port 3479 gives
  // "stun:[2001:db8::1]:3479".
  std::string host = Host.find(':') != std::string::npos ? "[" + Host + "]" : Host;
  std::string out = util::Sprintf("%s:%s:%d", SchemeName(Scheme), host, Port);
  if (IsTURN()) out += util::Sprintf("?transport=%s", ProtoName(Proto));
  return out;
}

Result<URL> ParseURL(std::string_view text) {
  URL url;
  // The first colon ends the scheme, so "stun::3478" leaves ":3478" and fails below as a missing
  // host.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Invalid(text, "missing scheme");
  std::string scheme = util::Lower(text.substr(0, colon));
  if (scheme == "stun") {
    url.Scheme = SchemeType::STUN;
  } else if (scheme == "stuns") {
    url.Scheme = SchemeType::STUNS;
  } else if (scheme == "turn") {
    url.Scheme = SchemeType::TURN;
  } else if (scheme == "turns") {
    url.Scheme = SchemeType::TURNS;
  } else {
    return Invalid(text, "unknown scheme");
  }
  // Defaults are set before the host is read, so a URL without a port or query keeps them.
  url.Port = url.IsSecure() ? 5349 : 3478;
  url.Proto = url.Scheme == SchemeType::TURNS ? ProtoType::TCP : ProtoType::UDP;

  std::string_view rest = text.substr(colon + 1);
  std::string_view query;
  // The query is cut off before the host is split, so '?' never ends up in the port text.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (!url.IsTURN()) return Invalid(text, "a STUN URL takes no query");
  }

  std::string_view host, port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Invalid(text, "unclosed IPv6 address");
    // In "[2001:db8::1]:3479" the host is "2001:db8::1" and the port "3479". The host is checked
    // only for hex digits, ':' and '.'.
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Invalid(text, "garbage after the host");
      port = after.substr(1);
      if (port.empty()) return Invalid(text, "empty port");
    }
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        })) {
      return Invalid(text, "invalid IPv6 address");
    }
  } else {
    // Without brackets, everything after the first colon is the port text.
    size_t c = rest.find(':');
    host = rest.substr(0, c);
    if (c != std::string_view::npos) {
      port = rest.substr(c + 1);
      if (port.empty()) return Invalid(text, "empty port");
    }
    if (host.empty()) return Invalid(text, "missing host");
    if (!std::all_of(host.begin(), host.end(), ValidHostChar)) return Invalid(text, "invalid host");
  }
  url.Host = std::string(host);

  if (!port.empty()) {
    auto value = util::ParseNumber<unsigned>(port);
    // Zero and values above 65535 are refused, so "65536" fails and "443" is kept.
    if (!value || *value == 0 || *value > 65535) return Invalid(text, "invalid port");
    url.Port = static_cast<uint16_t>(*value);
  }

  // The second test catches a trailing '?' with nothing after it. "turn:example.org?" has an empty
  // query yet still fails as an unknown query.
  if (!query.empty() || text.find('?') != std::string_view::npos) {
    constexpr std::string_view kKey = "transport=";
    // The key is compared without regard to case over its first ten characters; the rest is the
    // transport.
    if (util::Lower(query.substr(0, kKey.size())) != kKey) return Invalid(text, "unknown query");
    std::string proto = util::Lower(query.substr(kKey.size()));
    if (proto == "udp") {
      url.Proto = ProtoType::UDP;
    } else if (proto == "tcp") {
      url.Proto = ProtoType::TCP;
    } else {
      return Invalid(text, "unknown transport");
    }
  }
  return url;
}

}  // namespace kelm::ice
