/*
 * Reads listings of the host's firewall into the views that the firewall code acts on, without
 * running any command. ReadNft groups the nft JSON chains by family and table, records each rule's
 * verdicts and jump targets, and sets aside rules named kRuleName as copies from earlier runs.
 * ReadIptables does the same for the lines of iptables -S. Both then use WouldDrop to ask, per
 * input chain, whether a drop policy, or a drop or reject reachable through jumps, could stop the
 * mesh's traffic.
 */
#include <map>
#include <set>
#include <sstream>

#include "iface/firewall_linux.h"
#include "util/json_file.h"

namespace kelm::iface::firewall {
namespace {

// One chain as far as dropping goes.
struct Chain {
  // WouldDrop reads this only for the chain it starts from, never for a chain reached by a jump.
  bool policy_drops = false;
  // Set when any rule of the chain holds a drop or reject anywhere, whatever matches come before
  // it.
  bool drops = false;
  // Target names as written, looked up in the same table; duplicates and names with no entry do no
  // harm, since WouldDrop skips seen and missing ones.
  std::vector<std::string> jumps;
};
using Chains = std::map<std::string, Chain>;

// Depth-first over jump edges with a stack of its own; seen ends a loop such as a -> b -> a.
// Example: INPUT -j ufw-before-input, which does -g ufw-user-input, which holds a DROP, gives true
// on the third chain visited.
bool WouldDrop(const Chains& chains, const std::string& start) {
  auto first = chains.find(start);
  if (first != chains.end() && first->second.policy_drops) return true;
  std::set<std::string> seen;
  std::vector<std::string> todo = {start};
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    // insert's second member is false for a name already visited.
    if (!seen.insert(name).second) continue;
    auto it = chains.find(name);
    if (it == chains.end()) continue;
    if (it->second.drops) return true;
    todo.insert(todo.end(), it->second.jumps.begin(), it->second.jumps.end());
  }
  return false;
}

// The verdicts anywhere in a rule's expressions. Walked with a list of its
// own rather than by recursion, which a listing nested deep enough would
// run out of stack.
void ScanVerdicts(const nlohmann::json& expr, Chain& chain) {
  // Pointers into expr, which must outlive the walk; each array element and object value is pushed
  // once.
  std::vector<const nlohmann::json*> todo = {&expr};
  while (!todo.empty()) {
    const nlohmann::json& v = *todo.back();
    todo.pop_back();
    if (v.is_array()) {
      for (const auto& e : v) todo.push_back(&e);
      continue;
    }
    if (!v.is_object()) continue;
    for (const auto& [key, value] : v.items()) {
      // Matched as keys at any depth, so a drop inside a verdict map's data counts like a
      // top-level drop statement.
      if (key == "drop" || key == "reject") chain.drops = true;
      // A target that is missing or not a string is not recorded, but its value is still walked
      // below.
      if ((key == "jump" || key == "goto") && value.is_object() && value.contains("target") &&
          value["target"].is_string()) {
        chain.jumps.push_back(value["target"].get<std::string>());
      }
      todo.push_back(&value);
    }
  }
}

// Gives an empty string for a missing or non-string member, so a malformed item compares unequal
// instead of throwing.
std::string Text(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

NftView ReadNft(const nlohmann::json& listing) {
  NftView view;
  // Anything other than an object with an nftables array gives the default view.
  if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array()) {
    return view;
  }
  // Per table (family and name), its chains; and the input base chains.
  std::map<std::pair<std::string, std::string>, Chains> tables;
  std::vector<NftChain> inputs;
  for (const auto& item : listing["nftables"]) {
    if (!item.is_object()) continue;
    if (auto c = item.find("chain"); c != item.end() && c->is_object()) {
      NftChain id{Text(*c, "family"), Text(*c, "table"), Text(*c, "name")};
      // operator[] makes the entry on first use, so a chain keeps the verdicts of rules listed
      // before it; keying by family and table keeps same-named chains of different tables apart.
      Chain& chain = tables[{id.family, id.table}][id.name];
      chain.policy_drops = Text(*c, "policy") == "drop";
      // Only the hook is checked; type and priority are not.
      if (Text(*c, "hook") == "input") inputs.push_back(id);
    } else if (auto r = item.find("rule"); r != item.end() && r->is_object()) {
      NftChain id{Text(*r, "family"), Text(*r, "table"), Text(*r, "chain")};
      // Earlier copies are kept out of the scan; a rule of inet kelm fails this test and is
      // scanned, but that table is skipped below.
      if (Text(*r, "comment") == kRuleName && r->contains("handle") &&
          (*r)["handle"].is_number_integer() && !(id.family == "inet" && id.table == kOwnTable)) {
        view.ours.emplace_back(id, (*r)["handle"].get<int64_t>());
        continue;
      }
      if (auto e = r->find("expr"); e != r->end()) {
        ScanVerdicts(*e, tables[{id.family, id.table}][id.name]);
      }
    }
  }
  // Runs after every item is read, so rules and chains may appear in any order.
  for (const auto& id : inputs) {
    if (id.family != "ip" && id.family != "inet") continue;
    if (id.family == "inet" && id.table == kOwnTable) continue;
    // Set even when that chain would not drop, so that Look still surveys iptables-nft and can
    // remove old copies there.
    if (id == kIptablesInput) view.iptables_input = true;
    if (WouldDrop(tables[{id.family, id.table}], id.name)) view.dropping.push_back(id);
  }
  return view;
}

NftView ReadNftListing(std::string_view listing) {
  auto parsed = util::ParseJson<nlohmann::json>(listing);
  // A parse failure gives the same view as a listing with nothing in it.
  return parsed ? ReadNft(*parsed) : NftView{};
}

IptablesView ReadIptables(std::string_view rules) {
  IptablesView view;
  Chains chains;
  // Each line is split on whitespace, so a quoted comment that holds spaces becomes several words.
  std::istringstream in{std::string(rules)};
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string w; split >> w;) words.push_back(w);
    // Blank lines and one-word lines carry nothing here.
    if (words.size() < 2) continue;
    if (words[0] == "-P" && words.size() >= 3) {
      // Any policy other than DROP clears the flag; a later -P for the same chain wins.
      chains[words[1]].policy_drops = words[2] == "DROP";
      continue;
    }
    if (words[0] != "-A") continue;
    Chain& chain = chains[words[1]];
    bool ours = false;
    // Stops one word early so that next always exists; a trailing -j without a target is ignored.
    for (size_t i = 2; i + 1 < words.size(); ++i) {
      const std::string& next = words[i + 1];
      if (words[i] == "--comment" &&
          (next == kRuleName || next == std::string("\"") + kRuleName + "\"")) {
        ours = true;
      } else if (words[i] == "-j" || words[i] == "-g") {
        if (next == "DROP" || next == "REJECT") {
          chain.drops = true;
        } else {
          // Any other target, ACCEPT or RETURN for example, is recorded as a jump; WouldDrop finds
          // no entry for it and moves on.
          chain.jumps.push_back(next);
        }
      }
    }
    // A rule named kRuleName in another chain is not treated as ours, but its -j still counted
    // above.
    if (ours && words[1] == "INPUT") {
      words[0] = "-D";
      for (auto& w : words) {
        if (w.size() >= 2 && w.front() == '"' && w.back() == '"') w = w.substr(1, w.size() - 2);
      }
      view.ours.push_back(words);
    }
  }
  // A listing without INPUT gives false.
  view.input_drops = WouldDrop(chains, "INPUT");
  return view;
}

}  // namespace kelm::iface::firewall
