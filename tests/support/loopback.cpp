#include "tests/support/loopback.h"

#include <unistd.h>

#include <cstdlib>

namespace kelm::testsupport {

std::string LoopbackIp(int n) {
  if (n < 0 || n > 2) std::abort();
  // Process ids stay below 2^22: the top 6 bits and n choose the second
  // byte (1 to 192, so 127.0.x.x stays free), the low 16 bits the rest.
  auto pid = static_cast<unsigned>(getpid());
  unsigned a = 1 + ((pid >> 16) & 0x3f) * 3 + static_cast<unsigned>(n);
  unsigned b = (pid >> 8) & 0xff;
  unsigned c = pid & 0xff;
  return "127." + std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c);
}

}  // namespace kelm::testsupport
