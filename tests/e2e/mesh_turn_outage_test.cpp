// A relayed connection closed while its TURN server is down and out of
// reach: nothing answers the release of the allocations (not even with an
// ICMP error), and kelm frees the connection's sockets all the same.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/mesh_fixture.h"
#include "tests/mesh/process_stats.h"

namespace kelm::testmesh {
namespace {

// The counts of pid once they hold still for a few seconds (or the last
// ones read within the time).
Result<ProcessCounts> SettledCounts(pid_t pid, std::chrono::seconds within) {
  auto until = std::chrono::steady_clock::now() + within;
  auto last = CountsOf(pid);
  int still = 0;
  while (last && still < 6 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(500ms);
    auto now = CountsOf(pid);
    if (!now) return now;
    still = *now == *last ? still + 1 : 0;
    last = now;
  }
  return last;
}

TEST_F(MeshTest, RelayedConnectionClosedWhileTurnIsDownLeavesNothing) {
  Lan* lan1 = AddLan();
  Lan* lan2 = AddLan();
  ASSERT_FALSE(mesh_->BlockBetween(*lan1, *lan2));
  Member* a = Add("a", lan1);
  Member* b = Add("b", lan1);  // direct: a keeps one connection throughout
  Member* c = Add("c", lan2);  // through the TURN relay
  Join({a, b, c});
  ExpectConnected({a, b, c}, 120s);
  ASSERT_EQ(EndpointHost(a->WgPeerOf(*c).value_or(WgPeer{}).endpoint), "127.0.0.1");
  auto pid = KelmPid(*a);
  ASSERT_TRUE(pid) << pid.error().Message();

  // What a holds with b alone: c removed while the server is up. What the
  // removal costs is a figure for bench/fault_runs.sh, not a bound here.
  auto cpu0 = CpuSeconds(*pid);
  Push(a, "del", {c});
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitPeer(a, c, false));
  std::this_thread::sleep_until(t0 + 3s);
  auto cpu1 = CpuSeconds(*pid);
  if (cpu0 && cpu1) {
    std::printf("figure: CPU of kelm in the 3 s after a del of a relayed peer %.3f of one core\n",
                (*cpu1 - *cpu0) / 3);
  }
  auto alone = SettledCounts(*pid, 30s);
  ASSERT_TRUE(alone) << alone.error().Message();

  Push(a, "add", {c});
  ExpectConnected({a, c}, 120s);
  // The server stops, and what a sends to it is dropped on the way.
  mesh_->StopTurn();
  for (const std::string& rule :
       {std::string("add table inet outage"),
        std::string("add chain inet outage out { type filter hook output priority 0; }"),
        "add rule inet outage out ip daddr " + std::string(kServerIp) + " udp dport " +
            std::to_string(kTurnPort) + " drop"}) {
    auto done = a->Exec({"nft", rule});
    ASSERT_TRUE(done) << rule << ": " << done.error().Message();
  }
  Push(a, "del", {c});
  ASSERT_TRUE(WaitPeer(a, c, false));

  ProcessCounts now;
  bool back = false;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !back && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(500ms);
    auto counts = CountsOf(*pid);
    ASSERT_TRUE(counts) << counts.error().Message();
    now = *counts;
    back = now == *alone;
  }
  EXPECT_TRUE(back) << "with b alone: " << alone->String() << "\nafter the outage: " << now.String()
                    << "\nits threads:\n"
                    << ThreadStacks(*pid);
  EXPECT_TRUE(a->Ping(*b, 5s));
  Leave(a);
  Leave(b);
  Leave(c);
}

}  // namespace
}  // namespace kelm::testmesh
