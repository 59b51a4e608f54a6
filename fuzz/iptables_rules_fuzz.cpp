// iptables' filter table as the firewall rule reads it, from the text of
// `iptables -S`: whether INPUT would drop the mesh's traffic, and our rules
// there from an earlier run, each as the arguments that delete it. Those
// arguments go to iptables as they are: each may only delete a rule of
// INPUT that carries our comment, and holds the listing's words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "iface/firewall_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelm::iface::firewall::kRuleName;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto view = kelm::iface::firewall::ReadIptables(text);
  for (const auto& args : view.ours) {
    if (args.size() < 4 || args[0] != "-D" || args[1] != "INPUT") __builtin_trap();
    bool commented = false;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& word = args[i];
      if (word.find_first_of(" \t\n\r") != std::string::npos) __builtin_trap();
      if (word == "--comment" && i + 1 < args.size() && args[i + 1] == kRuleName) commented = true;
    }
    if (!commented) __builtin_trap();
  }
  return 0;
}
