// A STUN or TURN server URL as a "/v1/getTurns" answer names it: parsed,
// and the text form of what parsed read back to the same URL.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ice/url.h"

namespace {

bool Same(const kelm::ice::URL& a, const kelm::ice::URL& b) {
  return a.Scheme == b.Scheme && a.Host == b.Host && a.Port == b.Port && a.Proto == b.Proto;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = kelm::ice::ParseURL(text);
  if (!url) return 0;
  auto again = kelm::ice::ParseURL(url->String());
  if (!again || !Same(*again, *url)) __builtin_trap();
  return 0;
}
