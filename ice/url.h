// STUN and TURN server URLs in their RFC 7064 and RFC 7065 forms:
//
//   stun:host[:port]   stuns:host[:port]
//   turn:host[:port][?transport=udp|tcp]   turns:host[:port][?transport=udp|tcp]
//
// The host is a name, an IPv4 address or an IPv6 address in brackets. The
// user name and password of a TURN server come from elsewhere and are
// filled in by the caller.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace kelm::ice {

enum class SchemeType { STUN, STUNS, TURN, TURNS };
enum class ProtoType { UDP, TCP };

// "stun", "stuns", "turn", "turns"; "udp", "tcp".
std::string_view SchemeName(SchemeType scheme);
std::string_view ProtoName(ProtoType proto);

struct URL {
  SchemeType Scheme = SchemeType::STUN;
  std::string Host;
  uint16_t Port = 0;
  ProtoType Proto = ProtoType::UDP;
  std::string Username;
  std::string Password;

  bool IsTURN() const { return Scheme == SchemeType::TURN || Scheme == SchemeType::TURNS; }
  bool IsSecure() const { return Scheme == SchemeType::STUNS || Scheme == SchemeType::TURNS; }

  // The URL form without credentials: "stun:host:port",
  // "turn:host:port?transport=udp".
  std::string String() const;
};

// Parses a server URL. The scheme and the transport are read without regard
// to case. Default ports: 3478 for stun and turn, 5349 for stuns and turns;
// default transport: udp, and tcp for turns. stun and stuns take no query.
Result<URL> ParseURL(std::string_view text);

}  // namespace kelm::ice
