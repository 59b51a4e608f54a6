// The rule lives in an nftables table of our own, so deleting the table
// takes away exactly what adding it made.
#include "cmd/exec.h"
#include "iface/firewall.h"

namespace kelm::iface {
namespace {

constexpr const char* kTable = "kelm";

}  // namespace

void DeleteFirewallRule() { cmd::Exec({"nft", {"delete", "table", "inet", kTable}, "", false}); }

Error AddFirewallRule() {
  // One nft call, so the table, its chain and the rule come as one
  // transaction.
  auto [result, err] = cmd::Exec(
      {"nft",
       {"add", "table", "inet", kTable, ";",
        "add", "chain", "inet", kTable, "input",
        "{", "type", "filter", "hook", "input", "priority", "0", ";", "policy", "accept", ";", "}", ";",
        "add", "rule", "inet", kTable, "input", "ip", "saddr", "100.100.0.0/16", "accept",
        "comment", "\"ZevuZor\""},
       "",
       false});
  return err;
}

}  // namespace kelm::iface
