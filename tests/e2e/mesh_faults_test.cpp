// Faults around a running mesh of real kelm members: members that vanish
// without a word, the signal, management and TURN services going away and
// coming back, and a long run of management updates. No kelm is restarted
// by the test; each case shows the mesh whole again.
//
// Each case prints the times it measured as "figure: ..." lines, which the
// benchmark script (bench/fault_runs.sh) collects and holds against their
// targets (15 s for a vanished peer, 30 s for the mesh whole again). The
// bounds here are several times those: they end a case that never gets
// there, and a loaded machine or a sanitizer build does not fail them.
// KELM_CHURN_UPDATES sets
// the number of updates of the churn case (30 by default; the benchmark
// script runs 1,000).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "tests/e2e/mesh_fixture.h"
#include "tests/mesh/process_stats.h"

namespace kelm::testmesh {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

void Figure(const std::string& what, Seconds s) {
  std::printf("figure: %s %.1f s\n", what.c_str(), s.count());
  std::fflush(stdout);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Connections that m's log shows made to other, on either way.
size_t Connections(const Member* m, const Member* other) {
  return Count(m->Log(), "connected to peer " + other->PublicKey() + " [laddr <-> raddr]");
}

// Attempts that m's log shows begun towards other.
size_t Attempts(const Member* m, const Member* other) {
  return Count(m->Log(), "trying to connect to peer " + other->PublicKey());
}

// m's device, read successfully, has no peer for other.
bool LacksPeer(const Member* m, const Member* other) {
  auto peers = m->WgShow();
  return peers && std::none_of(peers->begin(), peers->end(),
                               [&](const WgPeer& p) { return p.public_key == other->PublicKey(); });
}

// Polls until pred holds or the time is up: how long it took, or nothing.
std::optional<Seconds> TimeUntil(const std::function<bool()>& pred, Clock::time_point since,
                                 std::chrono::seconds within) {
  auto until = since + within;
  do {
    if (pred()) return Clock::now() - since;
    std::this_thread::sleep_for(100ms);
  } while (Clock::now() < until);
  return std::nullopt;
}

// The mesh whole again after a service's return: its target is 30 s.
constexpr std::chrono::seconds kWholeAgainWithin = 120s;

class MeshFaultTest : public MeshTest {
 protected:
  // The mesh is whole again: every member has made a new connection to
  // every other one since `before` was taken, and every pair pings both
  // ways, within `within` of since. How long it took.
  std::optional<Seconds> WholeAgain(const std::vector<Member*>& members,
                                    const std::map<std::pair<Member*, Member*>, size_t>& before,
                                    Clock::time_point since, std::chrono::seconds within) {
    auto renewed = [&] {
      for (auto& [pair, n] : before) {
        if (Connections(pair.first, pair.second) <= n) return false;
      }
      return true;
    };
    if (!TimeUntil(renewed, since, within)) {
      for (auto& [pair, n] : before) {
        if (Connections(pair.first, pair.second) <= n) {
          ADD_FAILURE() << pair.first->name() << " made no new connection to "
                        << pair.second->name();
        }
      }
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::seconds>(since + within - Clock::now());
    std::vector<const Member*> all(members.begin(), members.end());
    Error err = mesh_->WaitConnected(all, std::max(left, 1s));
    if (err) {
      ADD_FAILURE() << err.Message();
      return std::nullopt;
    }
    return Clock::now() - since;
  }

  std::map<std::pair<Member*, Member*>, size_t> ConnectionsNow(const std::vector<Member*>& ms) {
    std::map<std::pair<Member*, Member*>, size_t> out;
    for (Member* x : ms) {
      for (Member* y : ms) {
        if (x != y) out[{x, y}] = Connections(x, y);
      }
    }
    return out;
  }

  // "mod" of every member to every other one: every connection is made
  // anew, and needs the signal service for that.
  void RenewAll(const std::vector<Member*>& ms) {
    for (Member* x : ms) Push(nullptr, "mod", {x});
  }

  // The kelm processes of the members, to show that none was restarted.
  std::vector<pid_t> Pids(const std::vector<Member*>& ms) {
    std::vector<pid_t> out;
    for (Member* m : ms) {
      auto pid = KelmPid(*m);
      out.push_back(pid ? *pid : -1);
    }
    return out;
  }

  // a and b on one LAN, c on the public side, all connected.
  std::vector<Member*> JoinLanPairAndPublic() {
    Lan* lan = AddLan();
    std::vector<Member*> ms = {Add("a", lan), Add("b", lan), Add("c", nullptr)};
    Join(ms);
    ExpectConnected({ms[0], ms[1], ms[2]});
    return ms;
  }

  // After a service came back: how long the mesh took to be whole, with
  // the same kelm processes as before (pids), and every member leaves
  // cleanly.
  void ExpectHealed(const std::string& what, const std::optional<Seconds>& took,
                    const std::vector<Member*>& ms, const std::vector<pid_t>& pids) {
    if (took) Figure(what + ": mesh whole again after", *took);
    EXPECT_EQ(Pids(ms), pids) << "a kelm was restarted";
    for (Member* m : ms) Leave(m);
  }
};

// A peer that vanishes (its kelm killed, its link cut) is removed from
// WireGuard on the others and tried again, on the direct way and on the
// relayed way.
TEST_F(MeshFaultTest, VanishedPeersAreRemovedAndTriedAgain) {
  Lan* lan1 = AddLan();
  Lan* lan2 = AddLan();
  ASSERT_FALSE(mesh_->BlockBetween(*lan1, *lan2));
  Member* a = Add("a", lan1);
  Member* b = Add("b", lan1);  // direct to a
  Member* c = Add("c", lan2);  // through the TURN relay to a
  Join({a, b, c});
  ExpectConnected({a, b, c}, 120s);
  ASSERT_EQ(EndpointHost(a->WgPeerOf(*b).value_or(WgPeer{}).endpoint), b->lan_ip());
  ASSERT_EQ(EndpointHost(a->WgPeerOf(*c).value_or(WgPeer{}).endpoint), "127.0.0.1");

  const size_t tried_b = Attempts(a, b), tried_c = Attempts(a, c);
  for (Member* gone : {b, c}) ASSERT_TRUE(gone->Exec({"ip", "link", "set", "eth0", "down"}));
  auto t0 = Clock::now();
  b->Kill();
  c->Kill();

  for (auto [gone, tried, way] :
       {std::tuple{b, tried_b, "direct"}, std::tuple{c, tried_c, "relayed"}}) {
    auto removed = TimeUntil([&, gone = gone] { return LacksPeer(a, gone); }, t0, 60s);
    auto retried =
        TimeUntil([&, gone = gone, tried = tried] { return Attempts(a, gone) > tried; }, t0, 60s);
    EXPECT_TRUE(removed) << "the WireGuard peer of the " << way
                         << " peer is still there after 60 s";
    EXPECT_TRUE(retried) << "no new attempt to the " << way << " peer within 60 s";
    if (removed) Figure(std::string("vanished peer (") + way + ") removed after", *removed);
    if (retried) Figure(std::string("vanished peer (") + way + ") tried again after", *retried);
  }
  Leave(a);
  for (Member* gone : {b, c}) {
    Error left = gone->CheckNothingLeft();
    EXPECT_FALSE(left) << left.Message();
  }
}

// The signal service goes away for a while and comes back: once it is
// back, connections can be made through it again.
TEST_F(MeshFaultTest, WholeAgainAfterSignalRestart) {
  std::vector<Member*> ms = JoinLanPairAndPublic();
  auto pids = Pids(ms);

  Control("stop-signal");
  std::this_thread::sleep_for(5s);
  EXPECT_TRUE(ms[0]->Ping(*ms[1], 5s)) << "the tunnel needs no signal service";
  auto before = ConnectionsNow(ms);
  Control("start-signal");
  auto back = Clock::now();
  RenewAll(ms);
  ExpectHealed("signal restart", WholeAgain(ms, before, back, kWholeAgainWithin), ms, pids);
}

// The management service is down for 30 s: the mesh carries on, and the
// updates that were queued meanwhile are applied once it is back.
TEST_F(MeshFaultTest, WholeAgainAfterManagementOutage) {
  std::vector<Member*> ms = JoinLanPairAndPublic();
  auto pids = Pids(ms);

  Control("stop-management");
  auto down = Clock::now();
  auto before = ConnectionsNow(ms);
  RenewAll(ms);
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(ms[0]->Ping(*ms[1], 5s)) << "the tunnel needs no management service";
  std::this_thread::sleep_until(down + 30s);
  Control("start-management");
  auto back = Clock::now();
  ExpectHealed("management outage of 30 s", WholeAgain(ms, before, back, kWholeAgainWithin), ms,
               pids);
}

// coturn restarts and forgets its allocations: the relayed connection
// breaks, and is made again through the new server.
TEST_F(MeshFaultTest, WholeAgainAfterTurnRestart) {
  Lan* lan1 = AddLan();
  Lan* lan2 = AddLan();
  ASSERT_FALSE(mesh_->BlockBetween(*lan1, *lan2));
  Member* a = Add("a", lan1);
  Member* b = Add("b", lan2);
  Member* p = Add("p", nullptr);
  std::vector<Member*> ms = {a, b, p};
  Join(ms);
  ExpectConnected({a, b, p}, 120s);
  ASSERT_EQ(EndpointHost(a->WgPeerOf(*b).value_or(WgPeer{}).endpoint), "127.0.0.1");
  auto pids = Pids(ms);

  std::map<std::pair<Member*, Member*>, size_t> before = {{{a, b}, Connections(a, b)},
                                                          {{b, a}, Connections(b, a)}};
  mesh_->StopTurn();
  std::this_thread::sleep_for(5s);
  ASSERT_FALSE(mesh_->StartTurn());
  auto back = Clock::now();
  auto took = WholeAgain(ms, before, back, kWholeAgainWithin);
  EXPECT_EQ(EndpointHost(a->WgPeerOf(*b).value_or(WgPeer{}).endpoint), "127.0.0.1");
  ExpectHealed("TURN restart", took, ms, pids);
}

int ChurnUpdates() {
  const char* v = std::getenv("KELM_CHURN_UPDATES");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 30;
}

// A long run of "add", "del" and "mod" updates, for real members and for
// registered members that never run: afterwards the threads, descriptors,
// children and sockets of kelm are what they were before.
TEST_F(MeshFaultTest, ManagementUpdatesLeaveNothingBehind) {
  Lan* lan1 = AddLan();
  Lan* lan2 = AddLan();
  ASSERT_FALSE(mesh_->BlockBetween(*lan1, *lan2));
  Member* a = Add("a", lan1);
  Member* b = Add("b", lan1);  // direct
  Member* c = Add("c", lan2);  // relayed
  Join({a, b, c});
  ExpectConnected({a, b, c}, 120s);
  // Members that register but never run: a tries to reach them in vain.
  Member* p1 = Add("p1", lan1);
  Member* p2 = Add("p2", lan2);
  for (Member* p : {p1, p2}) ASSERT_FALSE(p->Init());

  auto pid = KelmPid(*a);
  ASSERT_TRUE(pid) << pid.error().Message();
  // The counts once the connections have settled.
  std::this_thread::sleep_for(5s);
  auto start = CountsOf(*pid);
  ASSERT_TRUE(start) << start.error().Message();

  // One round ends as it began: b and c connected, no phantom.
  const std::vector<std::pair<std::string, std::vector<const Member*>>> round = {
      {"add", {p1, p2}}, {"mod", {p1}}, {"del", {p1, p2}},
      {"mod", {b}},      {"del", {c}},  {"add", {c}}};
  const int n = ChurnUpdates();
  int pushed = 0;
  while (pushed < n) {
    for (const auto& [op, peers] : round) {
      Push(a, op, peers);
      ++pushed;
    }
  }
  auto t0 = Clock::now();
  auto drained = TimeUntil(
      [&] {
        auto peers = mesh_->server().ControlOk("peers");
        if (!peers) return false;
        auto list = nlohmann::json::parse(peers->substr(peers->find('[')), nullptr, false);
        for (const auto& p : list) {
          if (p.value("pubkey", "") == a->PublicKey()) return p.value("pendingUpdates", 1) == 0;
        }
        return false;
      },
      t0, std::chrono::seconds(3 * pushed + 30));
  ASSERT_TRUE(drained) << "a did not take all " << pushed << " updates";
  Figure(std::to_string(pushed) + " updates taken in", *drained);

  ExpectConnected({a, b, c}, 120s);
  ProcessCounts now;
  auto settled = TimeUntil(
      [&] {
        auto c1 = CountsOf(*pid);
        if (c1) now = *c1;
        return c1 && *c1 == *start;
      },
      Clock::now(), 90s);
  EXPECT_TRUE(settled) << "before: " << start->String() << "\nafter:  " << now.String()
                       << "\nits threads:\n"
                       << ThreadStacks(*pid);
  std::printf("figure: counts of kelm before %d updates: %s; after them: %s\n", pushed,
              start->String().c_str(), now.String().c_str());
  if (settled) Figure("counts back to their start, once the mesh was whole, after", *settled);
  EXPECT_EQ(Pids({a}), std::vector<pid_t>{*pid}) << "a's kelm was restarted";
  Leave(a);
  Leave(b);
  Leave(c);
}

}  // namespace
}  // namespace kelm::testmesh
