#include "iface/detail/guid.h"

#include <sodium.h>

#include <cstdint>
#include <cstdio>

namespace kelm::iface {

std::string NewGUID() {
  uint8_t b[16];
  randombytes_buf(b, sizeof b);
  // A random (version 4, RFC 4122 variant) GUID, as the system's own
  // generator makes them.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  char text[39];
  std::snprintf(text, sizeof text,
                "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

}  // namespace kelm::iface
