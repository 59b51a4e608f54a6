// The rule on nftables and iptables, through their commands (nft speaks
// JSON both ways, so no name or address is ever parsed as nft syntax).
//
// An accept ends only the chain it is in: every other input chain still
// sees the packet, so a host firewall that drops inbound traffic would
// drop the mesh's too. Our own table holds the rule as the one place that
// always has it; each chain of another table (or of iptables, either
// flavour) that would drop the mesh's traffic gets it inserted in front,
// and loses it again at close. Every copy names the tunnel interface, so
// that nothing spoofing the mesh range from a LAN is let in.
#include <fstream>
#include <string>
#include <vector>

#include "cmd/child_process.h"
#include "cmd/exec.h"
#include "iface/allowed_ips.h"
#include "iface/detail/firewall.h"
#include "iface/firewall_linux.h"
#include "util/format.h"
#include "util/json_file.h"
#include "util/log.h"

namespace kelm::iface {
namespace {

using firewall::kOwnTable;
using firewall::kRuleName;
using nlohmann::json;

std::pair<cmd::ExecResult, Error> Nft(const json& commands) {
  json batch;
  batch["nftables"] = commands;
  return cmd::Exec({"nft", {"-j", batch.dump()}, "", false});
}

// {verb: {kind: what}}, one command of a batch.
json Command(const char* verb, const char* kind, json what) {
  json c;
  c[verb][kind] = std::move(what);
  return c;
}

json ChainId(const firewall::NftChain& chain) {
  return {{"family", chain.family}, {"table", chain.table}, {"chain", chain.name}};
}

json Rule(const firewall::NftChain& chain, const std::string& ifname) {
  json iif, saddr;
  iif["match"] = {{"op", "=="}, {"right", ifname}};
  iif["match"]["left"]["meta"]["key"] = "iifname";
  saddr["match"] = {{"op", "=="}};
  saddr["match"]["left"]["payload"] = {{"protocol", "ip"}, {"field", "saddr"}};
  const util::IPNet mesh = MeshNetwork();
  saddr["match"]["right"]["prefix"] = {{"addr", mesh.ip.String()}, {"len", mesh.prefix_len}};
  json accept;
  accept["accept"] = nullptr;
  json rule = ChainId(chain);
  rule["comment"] = kRuleName;
  rule["expr"] = json::array({iif, saddr, accept});
  return rule;
}

// One flavour of iptables that holds a filter table in this namespace.
struct Iptables {
  std::string command;
  firewall::IptablesView view;
};

// The host's firewall as it stands.
struct Survey {
  firewall::NftView nft;
  std::vector<Iptables> iptables;
};

bool LegacyFilterTable() {
  // Listing the legacy table would make it: look first whether it exists.
  std::ifstream names("/proc/thread-self/net/ip_tables_names");
  for (std::string line; std::getline(names, line);) {
    if (line == "filter") return true;
  }
  return false;
}

Survey Look() {
  Survey s;
  auto [listing, err] = cmd::Exec({"nft", {"-j", "list", "ruleset"}, "", false});
  if (!err && listing.ExitCode == 0) s.nft = firewall::ReadNftListing(listing.Stdout);
  std::vector<std::string> flavours;
  if (s.nft.iptables_input) flavours.push_back("iptables-nft");
  if (LegacyFilterTable()) flavours.push_back("iptables-legacy");
  for (const auto& command : flavours) {
    if (!cmd::LookPath(command)) continue;
    // -w: the lock of the iptables commands is the machine's, not the
    // namespace's.
    auto [rules, run_err] = cmd::Exec({command, {"-w", "-S"}, "", false});
    if (run_err || rules.ExitCode != 0) continue;
    s.iptables.push_back({command, firewall::ReadIptables(rules.Stdout)});
    if (command == "iptables-nft") {
      std::erase(s.nft.dropping, firewall::kIptablesInput);
    }
  }
  return s;
}

void RemoveFrom(const Survey& s) {
  for (const auto& t : s.iptables) {
    for (const auto& args : t.view.ours) {
      std::vector<std::string> argv = {"-w"};
      argv.insert(argv.end(), args.begin(), args.end());
      cmd::Exec({t.command, argv, "", false});
    }
  }
  json deletes = json::array();
  for (const auto& [chain, handle] : s.nft.ours) {
    json rule = ChainId(chain);
    rule["handle"] = handle;
    deletes.push_back(Command("delete", "rule", rule));
  }
  if (!deletes.empty()) Nft(deletes);
}

void Admit(const Survey& s, const std::string& ifname) {
  json inserts = json::array();
  for (const auto& chain : s.nft.dropping) {
    log::Debugf("admitting the mesh on %s in nftables chain %s %s %s", ifname, chain.family,
                chain.table, chain.name);
    inserts.push_back(Command("insert", "rule", Rule(chain, ifname)));
  }
  if (!inserts.empty()) Nft(inserts);
  for (const auto& t : s.iptables) {
    if (!t.view.input_drops) continue;
    log::Debugf("admitting the mesh on %s in the INPUT chain of %s", ifname, t.command);
    cmd::Exec({t.command,
               {"-w", "-I", "INPUT", "1", "-i", ifname, "-s", MeshNetwork().String(), "-m",
                "comment", "--comment", kRuleName, "-j", "ACCEPT"},
               "",
               false});
  }
}

}  // namespace

Error ReplaceFirewallRule(const std::string& ifname) {
  Survey s = Look();
  RemoveFrom(s);
  const json own_table = {{"family", "inet"}, {"name", kOwnTable}};
  // Added first so that the delete always finds it; the outcome does not
  // matter.
  Nft(json::array({Command("add", "table", own_table), Command("delete", "table", own_table)}));

  const firewall::NftChain own_chain{"inet", kOwnTable, "input"};
  json chain = {{"family", "inet"}, {"table", kOwnTable}, {"name", "input"},   {"type", "filter"},
                {"hook", "input"},  {"prio", 0},          {"policy", "accept"}};
  auto [added, err] =
      Nft(json::array({Command("add", "table", own_table), Command("add", "chain", chain),
                       Command("add", "rule", Rule(own_chain, ifname))}));
  if (err) return err;
  Admit(s, ifname);
  return Error();
}

void RemoveFirewallAdmissions() { RemoveFrom(Look()); }

}  // namespace kelm::iface
