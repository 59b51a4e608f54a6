// mesh_bench teardown: what taking relayed connections down costs one
// `kelm up`: its CPU in the 3 s after a "del" of one relayed peer and of
// all the others at once, and the time it takes to exit after SIGINT with
// N relayed peers and its CPU until then.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "bench/mesh_commands.h"
#include "bench/mesh_measure.h"
#include "tests/mesh/mesh.h"
#include "tests/mesh/process_stats.h"
#include "util/format.h"

namespace kelm::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testmesh::Member;
using namespace std::chrono_literals;

constexpr auto kWindow = 3s;

struct Row {
  std::string what;
  double cpu = 0;      // of one core
  double seconds = 0;  // the peers gone (a del) or kelm ended (a stop)
  double window = 0;   // s over which cpu was measured
};

// "del" of gone on both sides, then a's CPU over the next kWindow.
Result<Row> Del(testmesh::Mesh& mesh, Member& a, const std::vector<Member*>& gone,
                const std::string& what) {
  auto pid = testmesh::KelmPid(a);
  if (!pid) return pid.error();
  auto cpu0 = testmesh::CpuSeconds(*pid);
  if (!cpu0) return cpu0.error();
  auto t0 = Clock::now();
  if (Error err = PushBothWays(mesh, a, "del", gone)) return err;
  Row row{what};
  // Until every one's WireGuard peer is gone, then the rest of the window.
  for (bool left = true; left && Clock::now() < t0 + 60s;) {
    left = false;
    for (Member* m : gone) left = left || a.WgPeerOf(*m).has_value();
    if (!left) break;
    if (Error err = Sleep(50ms)) return err;
  }
  row.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (Clock::now() < t0 + kWindow) {
    if (Error err = Sleep(
            std::chrono::duration_cast<std::chrono::milliseconds>(t0 + kWindow - Clock::now()))) {
      return err;
    }
  }
  auto cpu1 = testmesh::CpuSeconds(*pid);
  if (!cpu1) return cpu1.error();
  row.window = std::chrono::duration<double>(Clock::now() - t0).count();
  row.cpu = (*cpu1 - *cpu0) / row.window;
  return row;
}

// SIGINT to a's kelm up with its relayed peers: the time until it ended and
// its CPU from the signal to its last reading (every 20 ms, until the
// process is gone).
Result<Row> Stop(Member& a, const std::string& what) {
  auto pid = testmesh::KelmPid(a);
  if (!pid) return pid.error();
  auto cpu0 = testmesh::CpuSeconds(*pid);
  if (!cpu0) return cpu0.error();
  auto t0 = Clock::now();
  Result<int> status = 0;
  std::atomic<bool> ended{false};
  std::thread stop([&] {
    status = a.Stop(SIGINT);
    ended = true;
  });
  double cpu = *cpu0;
  auto last = t0;
  while (!ended) {
    auto now = testmesh::CpuSeconds(*pid);
    if (!now) break;  // gone
    cpu = *now;
    last = Clock::now();
    std::this_thread::sleep_for(20ms);
  }
  stop.join();
  if (!status) return status.error();
  if (*status != 0) return util::Errorf("%s: kelm up ended with status %d", a.name(), *status);
  Row row{what};
  row.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  row.window = std::chrono::duration<double>(last - t0).count();
  row.cpu = row.window > 0 ? (cpu - *cpu0) / row.window : 0;
  return row;
}

Error Runs(testmesh::Mesh& mesh, int peers, std::vector<Row>* rows, std::vector<Member*>* members) {
  auto lan1 = mesh.AddLan();
  if (!lan1) return lan1.error();
  auto lan2 = mesh.AddLan();
  if (!lan2) return lan2.error();
  if (Error err = mesh.BlockBetween(**lan1, **lan2)) return err;
  auto a = mesh.AddMember("a", *lan1);
  if (!a) return a.error();
  members->push_back(*a);
  std::vector<Member*> relayed;
  for (int i = 1; i <= peers; ++i) {
    auto m = mesh.AddMember(util::Sprintf("r%d", i), *lan2);
    if (!m) return m.error();
    relayed.push_back(*m);
    members->push_back(*m);
  }
  for (Member* m : *members) {
    if (Error err = m->Init()) return err;
  }
  for (Member* m : *members) {
    if (Error err = m->Up()) return err;
  }
  auto connected = [&] {
    for (Member* m : relayed) {
      if (Error err = WaitWay(**a, *m, true, 180s)) return err;
    }
    return Error();
  };
  if (Error err = connected()) return err;
  std::cerr << "a reaches its " << peers << " relayed peers\n";

  auto one = Del(mesh, **a, {relayed.front()}, "del of 1 relayed peer");
  if (!one) return one.error();
  rows->push_back(*one);
  if (peers > 1) {
    std::vector<Member*> rest(relayed.begin() + 1, relayed.end());
    auto all = Del(mesh, **a, rest, util::Sprintf("del of %d relayed peers at once", peers - 1));
    if (!all) return all.error();
    rows->push_back(*all);
  }
  // Every one back, then the stop with all of them.
  if (Error err = PushBothWays(mesh, **a, "add", relayed)) return err;
  if (Error err = connected()) return err;
  auto stop = Stop(**a, util::Sprintf("SIGINT to kelm up with %d relayed peers", peers));
  if (!stop) return stop.error();
  rows->push_back(*stop);
  StopAll(relayed);
  return {};
}

}  // namespace

int Teardown(int peers, const std::string& logs) {
  if (peers < 1) return Fail(NewError("--peers is at least 1"));
  std::vector<Row> rows;
  Error err = InNewMesh(logs, "teardown", [&](testmesh::Mesh& mesh, std::vector<Member*>* members) {
    return Runs(mesh, peers, &rows, members);
  });
  if (err) return Fail(err);
  std::printf("what taking relayed connections down costs one kelm up (CPU: 1.0 is one core)\n\n");
  std::printf("| What | peers gone / kelm ended after | kelm CPU | measured over |\n");
  std::printf("|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %.2f s | %.3f | %.2f s |\n", r.what.c_str(), r.seconds, r.cpu, r.window);
  }
  return 0;
}

}  // namespace kelm::bench
