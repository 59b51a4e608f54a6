// A WireGuard key text, as the configuration file, the command line and
// the management service's answers give it: what parses is written back
// as the very same text (there is one text per key), and what does not
// gives an error that never holds any of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/key.h"

namespace {

// One of the parser's errors: a fixed text, or one that ends in a number.
bool KnownError(std::string_view message) {
  if (message == "failed to parse base64-encoded key") return true;
  auto digits = message.find_last_not_of("0123456789") + 1;
  if (digits == message.size()) return false;
  message.remove_suffix(message.size() - digits);
  return message == "failed to parse base64-encoded key: illegal base64 data at input byte " ||
         message == "incorrect key size: ";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = kelm::util::ParseKey(text);
  if (!key) {
    if (!KnownError(key.error().Message())) __builtin_trap();
    return 0;
  }
  if (key->String() != text) __builtin_trap();
  return 0;
}
