// A remote ICE candidate as a CANDIDATE message carries it: the text
// parsed, its display text made for the log, and the text form of what
// parsed read back to the same candidate.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ice/candidate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto candidate = kelm::ice::ParseCandidate(text);
  if (!candidate) return 0;
  (void)candidate->String();
  auto again = kelm::ice::ParseCandidate(candidate->Marshal());
  if (!again || !(*again == *candidate)) __builtin_trap();
  return 0;
}
