// What the firewall rule reads of the host's firewall: the nftables
// ruleset (`nft -j list ruleset`) and iptables' filter table
// (`iptables -S`), each as a pure function of the listing.
//
// A chain "would drop" the mesh's traffic when its policy is drop, or when
// it or a chain it jumps to (or goes to) holds a drop or reject verdict
// anywhere in a rule (verdict maps included): there the rule is admitted in
// front. Only input chains of the families ip and inet count (the mesh is
// IPv4), and never our own table.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelm::iface::firewall {

inline constexpr const char* kRuleName = "ZevuZor";
// Our own table, of the family inet.
inline constexpr const char* kOwnTable = "kelm";

struct NftChain {
  std::string family, table, name;
  bool operator==(const NftChain&) const = default;
};

struct NftView {
  // Input base chains of other tables that would drop the mesh's traffic.
  std::vector<NftChain> dropping;
  // Rules named kRuleName in other tables, by handle: ours, from an
  // earlier run.
  std::vector<std::pair<NftChain, int64_t>> ours;
  // Whether iptables' own chain (ip filter INPUT) is there, which the
  // iptables layer then looks after.
  bool iptables_input = false;
};
NftView ReadNft(const nlohmann::json& listing);
// The listing as nft writes it; text that is not JSON shows nothing.
NftView ReadNftListing(std::string_view listing);

// The chain that iptables (its nftables flavour) keeps in nftables.
inline const NftChain kIptablesInput{"ip", "filter", "INPUT"};

struct IptablesView {
  // Whether INPUT would drop the mesh's traffic.
  bool input_drops = false;
  // Our rules in INPUT from an earlier run, each as the arguments that
  // delete it ("-D", "INPUT", ...).
  std::vector<std::vector<std::string>> ours;
};
IptablesView ReadIptables(std::string_view rules);

}  // namespace kelm::iface::firewall
