// A message of the page to the window, as the shell's message handler
// reads it in kelm-ui, which runs as root: the request parsed, an address
// to open checked as the handler checks it, and a call's arguments
// written back as the JSON text that a method's answer becomes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/shell/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelm::desktop::shell::Request;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = kelm::desktop::shell::ParseRequest(text);
  if (!request) return 0;
  if (request->kind == Request::Kind::kOpenURL) {
    (void)kelm::desktop::shell::IsWebAddress(request->url);
    return 0;
  }
  if (!request->args.is_array()) __builtin_trap();
  auto again = kelm::desktop::shell::Value::parse(kelm::desktop::shell::EncodeValue(request->args),
                                                  nullptr, /*allow_exceptions=*/false);
  if (again != request->args) __builtin_trap();
  return 0;
}
