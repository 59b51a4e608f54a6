// The system's own reading and writing of IP address texts, behind which
// netaddr.cpp stays free of the platform (Linux in ip_text_linux.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kelm::util {

// The 16 bytes of an IPv6 text (without NUL characters); nothing when the
// system does not read it as one.
std::optional<std::array<uint8_t, 16>> ReadIPv6Text(const std::string& text);
// The text of four IPv4 bytes, or of 16 IPv6 bytes.
std::string IPv4Text(const uint8_t* bytes4);
std::string IPv6Text(const uint8_t* bytes16);

}  // namespace kelm::util
