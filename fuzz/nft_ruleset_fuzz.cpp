// The host's nftables ruleset as the firewall rule reads it, from the
// text of `nft -j list ruleset`: which input chains would drop the mesh's
// traffic and which rules are ours from an earlier run. Neither ever names
// our own table, and only input chains of the families ip and inet drop.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "iface/firewall_linux.h"

namespace {

bool OwnTable(const kelm::iface::firewall::NftChain& chain) {
  return chain.family == "inet" && chain.table == kelm::iface::firewall::kOwnTable;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto view = kelm::iface::firewall::ReadNftListing(text);
  for (const auto& chain : view.dropping) {
    if (OwnTable(chain) || (chain.family != "ip" && chain.family != "inet")) __builtin_trap();
  }
  for (const auto& [chain, handle] : view.ours) {
    if (OwnTable(chain)) __builtin_trap();
  }
  return 0;
}
