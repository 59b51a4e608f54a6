// Which of the host's firewall chains would drop the mesh's traffic, and
// which rules are ours, from listings as nft and iptables write them.
#include <gtest/gtest.h>

#include "iface/firewall_linux.h"

namespace kelm::iface::firewall {
namespace {

using nlohmann::json;

// Builds one chain item of an nft JSON listing: with a hook it is a filter base chain at priority
// 0 with the given policy; without one it is a regular chain that only a jump reaches, which
// ReadNft never takes for an input chain.
json Chain(const char* family, const char* table, const char* name, const char* hook = nullptr,
           const char* policy = "accept") {
  json c = {{"family", family}, {"table", table}, {"name", name}};
  if (hook) c.update({{"type", "filter"}, {"hook", hook}, {"prio", 0}, {"policy", policy}});
  return {{"chain", c}};
}

// Builds one rule item whose expr is used as given; the handle defaults to 9, and the comment is
// left out unless one is passed, so only rules given kRuleName look like ours.
json Rule(const char* family, const char* table, const char* chain, json expr, int handle = 9,
          const char* comment = nullptr) {
  json r = {{"family", family},
            {"table", table},
            {"chain", chain},
            {"handle", handle},
            {"expr", std::move(expr)}};
  if (comment) r["comment"] = comment;
  return {{"rule", r}};
}

// One-statement expression lists: an accept leaves a chain harmless, a drop makes it one that
// would drop.
const json kAccept = json::array({{{"accept", nullptr}}});
const json kDrop = json::array({{{"drop", nullptr}}});

TEST(FirewallView, NftablesChainsThatWouldDrop) {
  // A verdict map whose drop sits only in the set's data, so this case passes only if ScanVerdicts
  // walks nested arrays and objects and not just a rule's top-level statements.
  const json vmap = json::array(
      {{{"vmap",
         {{"key", {{"ct", {{"key", "state"}}}}},
          {"data", {{"set", json::array({json::array({"invalid", {{"drop", nullptr}}})})}}}}}}});
  const json reject =
      json::array({{{"reject", {{"type", "icmpx"}, {"expr", "admin-prohibited"}}}}});
  // Each case lists items and whether exactly one chain ends up in dropping; the false cases cover
  // a same-named chain in another table that nothing jumps to, a forward hook, the ip6 family and
  // our own inet kelm table.
  struct Case {
    const char* name;
    std::vector<json> items;
    bool drops;
  } cases[] = {
      {"drop policy", {Chain("inet", "filter", "input", "input", "drop")}, true},
      {"drop policy, family ip", {Chain("ip", "fw", "in", "input", "drop")}, true},
      {"a drop rule",
       {Chain("inet", "filter", "input", "input"), Rule("inet", "filter", "input", kDrop)},
       true},
      {"a reject rule",
       {Chain("inet", "filter", "input", "input"), Rule("inet", "filter", "input", reject)},
       true},
      {"a drop in a verdict map",
       {Chain("inet", "filter", "input", "input"), Rule("inet", "filter", "input", vmap)},
       true},
      {"a jump to a chain that drops",
       {Chain("inet", "filter", "input", "input"), Chain("inet", "filter", "mine"),
        Rule("inet", "filter", "input", json::array({{{"jump", {{"target", "mine"}}}}})),
        Rule("inet", "filter", "mine", kDrop)},
       true},
      {"a drop in another table's chain of the same name",
       {Chain("inet", "filter", "input", "input"), Chain("inet", "other", "input"),
        Rule("inet", "other", "input", kDrop)},
       false},
      {"accepts only",
       {Chain("inet", "filter", "input", "input"), Rule("inet", "filter", "input", kAccept)},
       false},
      {"not an input chain", {Chain("inet", "filter", "forward", "forward", "drop")}, false},
      {"IPv6 only", {Chain("ip6", "filter", "input", "input", "drop")}, false},
      {"our own table",
       {Chain("inet", "kelm", "input", "input"), Rule("inet", "kelm", "input", kDrop)},
       false},
  };
  for (const auto& c : cases) {
    // Every listing starts with a metainfo item, which ReadNft must pass over since it is neither
    // a chain nor a rule.
    json listing = {{"nftables", json::array({{{"metainfo", {{"version", "1.0.6"}}}}})}};
    for (const auto& i : c.items) listing["nftables"].push_back(i);
    NftView view = ReadNft(listing);
    EXPECT_EQ(view.dropping.size(), c.drops ? 1u : 0u) << c.name;
  }
}

// Found by fuzzing: the walk through a rule's expressions recursed once
// per level, and a listing nested this deep ran it out of stack.
TEST(FirewallView, NftablesListingOfAnyDepth) {
  // 200000 levels of brackets: a walk that recursed once per level would overflow the stack, while
  // the list in ScanVerdicts reaches the drop at the bottom.
  const size_t depth = 200000;
  std::string expr = std::string(depth, '[') + R"({"drop": null})" + std::string(depth, ']');
  std::string listing =
      R"({"nftables": [{"chain": {"family": "inet", "table": "filter", "name": "input",)"
      R"( "hook": "input", "policy": "accept"}}, {"rule": {"family": "inet", "table": "filter",)"
      R"( "chain": "input", "expr": )" +
      expr + "}}]}";
  // Read from text, so the JSON parser also has to take this depth; the chain's policy is accept,
  // so only the deep drop puts it into dropping.
  NftView view = ReadNftListing(listing);
  EXPECT_EQ(view.dropping, (std::vector<NftChain>{{"inet", "filter", "input"}}));
  // Text that does not parse gives an empty view, not an error.
  EXPECT_TRUE(ReadNftListing("not json").dropping.empty());
}

TEST(FirewallView, NftablesRulesOfEarlierRuns) {
  // Of handles 7, 8 and 3, only 7 has kRuleName outside our own table; 8 has another comment and 3
  // sits in inet kelm.
  json listing = {
      {"nftables",
       {Chain("inet", "filter", "input", "input", "drop"), Chain("ip", "filter", "INPUT", "input"),
        Chain("inet", "kelm", "input", "input"),
        Rule("inet", "filter", "input", kAccept, 7, kRuleName),
        Rule("inet", "filter", "input", kAccept, 8, "something else"),
        Rule("inet", "kelm", "input", kAccept, 3, kRuleName)}}};
  NftView view = ReadNft(listing);
  ASSERT_EQ(view.ours.size(), 1u) << "our own table's rule is not an earlier run's";
  EXPECT_EQ(view.ours[0].first, (NftChain{"inet", "filter", "input"}));
  EXPECT_EQ(view.ours[0].second, 7);
  // An input base chain ip filter INPUT is present, which makes Look survey iptables-nft as well.
  EXPECT_TRUE(view.iptables_input);
  // An empty object has no nftables array, so every field keeps its default.
  EXPECT_FALSE(ReadNft(json::object()).iptables_input);
}

TEST(FirewallView, IptablesInput) {
  // Cases written as iptables -S prints them; the jump case goes through -j and then -g across two
  // user chains before the DROP, so WouldDrop must follow both kinds of edge.
  struct Case {
    const char* name;
    const char* rules;
    bool drops;
  } cases[] = {
      {"drop policy", "-P INPUT DROP\n-P FORWARD ACCEPT\n-P OUTPUT ACCEPT\n", true},
      {"a reject rule", "-P INPUT ACCEPT\n-A INPUT -p tcp -j REJECT --reject-with tcp-reset\n",
       true},
      {"a chain it jumps to drops",
       "-P INPUT ACCEPT\n-N ufw-before-input\n-N ufw-user-input\n-A INPUT -j ufw-before-input\n"
       "-A ufw-before-input -g ufw-user-input\n-A ufw-user-input -p udp -j DROP\n",
       true},
      {"accepts only", "-P INPUT ACCEPT\n-A INPUT -i lo -j ACCEPT\n-A FORWARD -j DROP\n", false},
      {"nothing", "", false},
  };
  // The DROP in FORWARD does not count: only chains reachable from INPUT do.
  for (const auto& c : cases) EXPECT_EQ(ReadIptables(c.rules).input_drops, c.drops) << c.name;

  // Only the first commented rule is ours: the second's comment splits into words whose first is
  // "not, and the third is in FORWARD, not INPUT.
  IptablesView ours = ReadIptables(
      "-P INPUT DROP\n"
      "-A INPUT -s 100.100.0.0/16 -i old0 -m comment --comment ZevuZor -j ACCEPT\n"
      "-A INPUT -m comment --comment \"not ZevuZor\" -j ACCEPT\n"
      "-A FORWARD -s 100.100.0.0/16 -m comment --comment ZevuZor -j ACCEPT\n");
  ASSERT_EQ(ours.ours.size(), 1u);
  // -A becomes -D and every other word stays in order, so running these arguments with -w deletes
  // exactly that rule.
  EXPECT_EQ(ours.ours[0],
            (std::vector<std::string>{"-D", "INPUT", "-s", "100.100.0.0/16", "-i", "old0", "-m",
                                      "comment", "--comment", "ZevuZor", "-j", "ACCEPT"}));
}

}  // namespace
}  // namespace kelm::iface::firewall
