// kelm-demo: a mesh of three kelm members on this machine, as root.
//
// It starts the development server and coturn in a network namespace of
// their own, registers three members (each in a namespace of its own: two
// on one LAN, one on another LAN behind its own NAT) with `kelm init`,
// starts `kelm up` on each, shows that each pings the others over the mesh
// and which way each pair took, stops them and removes everything it made,
// also on Ctrl+C or a failure. Nothing it runs reaches outside the
// namespaces it made. It never prints a private key.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/child_process.h"
#include "tests/mesh/interruptible.h"
#include "tests/mesh/mesh.h"
#include "tests/net/netns.h"
#include "util/format.h"

namespace kelm::testmesh {
namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> interrupted{false};

const Error& Interrupted() {
  static const Error err = NewError("interrupted");
  return err;
}

void Say(const std::string& line) { std::cout << line << std::endl; }

std::string Pad(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), ' ');
  return s;
}

std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", s);
  return buf;
}

// The last lines of a member's log, with every member's private key
// masked, in case one ever got there.
std::string Tail(const Member& m, const std::vector<Member*>& all, size_t lines) {
  std::vector<std::string> out;
  std::istringstream in(m.Log());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  std::string text;
  for (size_t i = out.size() > lines ? out.size() - lines : 0; i < out.size(); ++i) {
    text += "    " + out[i] + "\n";
  }
  for (const Member* o : all) {
    std::string key = o->PrivateKeyText();
    for (size_t at; !key.empty() && (at = text.find(key)) != std::string::npos;) {
      text.replace(at, key.size(), "********");
    }
  }
  return text;
}

// Pings over the mesh until an answer comes, the time is up or the demo
// is interrupted: the seconds it took, or none.
Result<std::optional<double>> PingOverMesh(const Member& from, const Member& to,
                                           std::chrono::seconds within) {
  auto start = Clock::now();
  while (Clock::now() - start < within) {
    if (interrupted) return Interrupted();
    if (from.Ping(to.TunnelIp(), std::chrono::seconds(0))) {
      return std::optional<double>(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  return std::optional<double>();
}

// The way from a to b as a's WireGuard peer and a's log show it.
std::string Way(const Member& a, const Member& b, const Lan& lan_of_b) {
  auto peer = a.WgPeerOf(b);
  if (!peer) return "no WireGuard peer";
  std::string host = EndpointHost(peer->endpoint);
  if (host == "127.0.0.1") {
    std::string line =
        "relayed  endpoint " + peer->endpoint + " (a local relay into the ICE connection";
    if (auto ice = a.IcePair(b)) {
      bool turn = EndpointHost(ice->first) == kServerIp || EndpointHost(ice->second) == kServerIp;
      line += turn ? ", through the TURN server: " : ", straight between the NATs: ";
      line += ice->first + " <-> " + ice->second;
    }
    return line + ")";
  }
  std::string line = "direct   endpoint " + peer->endpoint;
  if (host == b.lan_ip()) return line + " (" + b.name() + "'s own address)";
  if (host == lan_of_b.public_ip()) return line + " (the address of " + b.name() + "'s NAT)";
  return line;
}

struct Demo {
  std::unique_ptr<Mesh> mesh;
  std::vector<Member*> members;
  std::vector<Lan*> lans;  // the LAN of each member

  Error Servers() {
    if (::geteuid() != 0)
      return NewError("run it as root (it makes network namespaces and tunnel devices)");
    if (std::string why = testnet::SystemTestBlocker(); !why.empty()) return NewError(why);
    for (const char* program : {"wireguard-go", "turnserver", "nft"}) {
      if (!cmd::LookPath(program))
        return util::Errorf("%s is not installed (scripts/deps.sh)", program);
    }
    Say(
        util::Sprintf("== the server side, in a network namespace of its own: kelm-devserver on %s "
                      "(HTTPS 7443 and 443, signal 10000), coturn on %s:%d",
                      kServerIp, kServerIp, kTurnPort));
    auto made = Mesh::Create({.quiet_server = true});
    if (!made) return made.error();
    mesh = std::move(*made);
    return interrupted ? Interrupted() : Error();
  }

  Error Members() {
    auto lan1 = mesh->AddLan();
    if (!lan1) return lan1.error();
    auto lan2 = mesh->AddLan();
    if (!lan2) return lan2.error();
    for (auto [name, lan] :
         {std::pair{"alice", *lan1}, std::pair{"bob", *lan1}, std::pair{"carol", *lan2}}) {
      auto m = mesh->AddMember(name, lan);
      if (!m) return m.error();
      members.push_back(*m);
      lans.push_back(lan);
    }
    Say("== three members, each in a network namespace of its own");
    for (size_t i = 0; i < members.size(); ++i) {
      Say(util::Sprintf("   %s %s on %s, behind the NAT %s", Pad(members[i]->name(), 6),
                        Pad(members[i]->lan_ip(), 10), lans[i]->name(), lans[i]->public_ip()));
    }
    Say("== kelm init: each registers with the setup key");
    for (Member* m : members) {
      if (interrupted) return Interrupted();
      if (Error err = m->Init()) return err;
      Say(util::Sprintf("   %s tunnel address %s, public key %s", Pad(m->name(), 6), m->TunnelIp(),
                        m->PublicKey()));
    }
    Say("== kelm up on each");
    for (Member* m : members) {
      if (Error err = m->Up()) return err;
    }
    return {};
  }

  Error Pings() {
    Say("== each pings the others over the mesh");
    bool all = true;
    for (Member* a : members) {
      for (Member* b : members) {
        if (a == b) continue;
        auto took = PingOverMesh(*a, *b, std::chrono::seconds(90));
        if (!took) return took.error();
        std::string what = *took ? "answered (" + Seconds(**took) + ")" : "no answer within 90 s";
        Say(util::Sprintf("   %s -> %s %s %s", Pad(a->name(), 6), Pad(b->name(), 6),
                          Pad(b->TunnelIp(), 12), what));
        all = all && took->has_value();
      }
    }
    Say("== the way each pair took (from WireGuard's peer endpoint)");
    for (size_t i = 0; i < members.size(); ++i) {
      for (size_t j = 0; j < members.size(); ++j) {
        if (i == j) continue;
        Say(util::Sprintf("   %s -> %s %s", Pad(members[i]->name(), 6), Pad(members[j]->name(), 6),
                          Way(*members[i], *members[j], *lans[j])));
      }
    }
    if (all) return {};
    for (Member* m : members)
      Say("-- the last lines of " + m->name() + "'s log:\n" + Tail(*m, members, 15));
    return NewError("not every member reached every other one");
  }

  Error StopAll() {
    Say("== stopping kelm up on each with SIGINT");
    for (Member* m : members) {
      auto code = m->Stop(SIGINT);
      if (!code) return code.error();
      Error left = m->CheckNothingLeft();
      Say(util::Sprintf("   %s exit status %d, %s", Pad(m->name(), 6), *code,
                        left ? left.Message() : "nothing left in its namespace"));
      if (*code != 0 || left) return NewError("a member did not end cleanly");
    }
    return {};
  }
};

int Run() {
  Demo demo;
  Error err = demo.Servers();
  if (!err) err = demo.Members();
  if (!err) err = demo.Pings();
  if (!err) err = demo.StopAll();
  if (err) Say(err.Is(Interrupted()) ? "== interrupted" : "FAILED: " + err.Message());
  Say("== removing everything this demo made");
  demo.mesh.reset();
  Say(err ? "== done, with a failure" : "== done");
  return err ? 1 : 0;
}

}  // namespace
}  // namespace kelm::testmesh

int main() {
  return kelm::testmesh::RunInterruptible(kelm::testmesh::Run, &kelm::testmesh::interrupted);
}
