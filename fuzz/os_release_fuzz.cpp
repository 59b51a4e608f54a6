// The os-release file as the system information reads it for
// registration: the value of PRETTY_NAME (and of any other name), which
// comes from one line and so holds no line end, and is never longer than
// the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/system/os_release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"PRETTY_NAME", "NAME", ""}) {
    std::string value = kelm::system::osReleaseValue(text, name);
    if (value.size() > text.size() || value.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}
