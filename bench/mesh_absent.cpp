// mesh_bench absent: one `kelm up` whose management service lists N
// members that never come online beside a few real ones on its LAN. For
// each N: the time until it reaches every real member, then, once a
// settling time has passed, its CPU over a window and the most threads,
// descriptors and resident memory it held meanwhile; then more starts of
// every member for the time to reach the real ones. One mesh per N, one
// after the other; every member sees the same list of absent ones, as a
// management service would show it.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "bench/mesh_commands.h"
#include "bench/mesh_measure.h"
#include "tests/mesh/mesh.h"
#include "tests/mesh/process_stats.h"
#include "util/format.h"

namespace kelm::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testmesh::Member;

struct Figures {
  int absent = 0;
  // s from the start of every kelm up until the last real peer answered,
  // one per start; the members of the first start are then measured.
  std::vector<double> reached_after;
  double cpu = 0;   // % of one core over the window
  long kib = 0;     // the most resident memory in the window
  int threads = 0;  // the most in the window
  int fds = 0;      // the most in the window
  double load_start = 0, load_end = 0;
};

// The load average over the last minute.
double LoadAverage() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Whether an answer came to pings sent every 100 ms from `from` to `to`'s
// tunnel address within `within`; returns at the first one.
Result<bool> FirstAnswer(const Member& from, const Member& to, std::chrono::seconds within) {
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (interrupted) return Interrupted();
    // Ends at the first answer, or after 5 s without one.
    auto run = from.Exec({"ping", "-q", "-n", "-c", "1", "-i", "0.1", "-w", "5", to.TunnelIp()});
    if (run) return true;
  }
  return false;
}

// Starts every member's kelm up, the measured one (all[0]) first: the time
// until it reached every other one.
Result<double> UpAndReach(const std::vector<Member*>& all, const std::string& log_level) {
  auto start = Clock::now();
  if (Error e = all[0]->Up(log_level)) return e;
  for (size_t i = 1; i < all.size(); ++i) {
    if (Error e = all[i]->Up()) return e;
  }
  for (size_t i = 1; i < all.size(); ++i) {
    auto reached = FirstAnswer(*all[0], *all[i], std::chrono::seconds(300));
    if (!reached) return reached.error();
    if (!*reached) return util::Errorf("%s is not reached", all[i]->name());
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The most threads, descriptors and resident memory of pid over window
// seconds, read every second, and its CPU meanwhile.
Error MeasureWindow(pid_t pid, int window, Figures& f) {
  auto c0 = testmesh::CpuSeconds(pid);
  if (!c0) return c0.error();
  auto t0 = Clock::now();
  for (int s = 0; s <= window; ++s) {
    auto counts = testmesh::CountsOf(pid);
    auto kib = testmesh::ResidentKiB(pid);
    if (!counts || !kib) return NewError("the measured kelm is gone");
    f.threads = std::max(f.threads, counts->threads);
    f.fds = std::max(f.fds, counts->fds);
    f.kib = std::max(f.kib, *kib);
    if (s < window) {
      if (Error e = Sleep(std::chrono::seconds(1))) return e;
    }
  }
  auto c1 = testmesh::CpuSeconds(pid);
  if (!c1) return c1.error();
  f.cpu = 100 * (*c1 - *c0) / std::chrono::duration<double>(Clock::now() - t0).count();
  return {};
}

Result<Figures> MeasureAbsent(int absent, int real, int settle, int window, int runs,
                              const std::string& log_level, const std::string& logs) {
  Figures f;
  f.absent = absent;
  f.load_start = LoadAverage();
  auto run = [&](testmesh::Mesh& mesh, std::vector<Member*>* all) -> Error {
    auto lan = mesh.AddLan();
    if (!lan) return lan.error();
    for (int i = 0; i <= real; ++i) {
      auto m = mesh.AddMember(i == 0 ? std::string("measured") : util::Sprintf("real%d", i), *lan);
      if (!m) return m.error();
      all->push_back(*m);
    }
    for (Member* m : *all) {
      if (Error e = m->Init()) return e;
    }
    if (absent > 0) {
      if (Error e = mesh.Control(util::Sprintf("add-absent %d", absent))) return e;
    }
    auto reached = UpAndReach(*all, log_level);
    if (!reached) return reached.error();
    f.reached_after.push_back(*reached);
    std::cerr << absent << " absent: every real peer reached after " << Fixed(*reached, 1)
              << " s; settling " << settle << " s, measuring " << window << " s\n";
    if (Error e = Sleep(std::chrono::seconds(settle))) return e;
    auto kelm = testmesh::KelmPid(*(*all)[0]);
    if (!kelm) return kelm.error();
    if (Error e = MeasureWindow(*kelm, window, f)) return e;
    f.load_end = LoadAverage();
    // More starts for the time to reach the real peers, which the random
    // pause before each side's first attempt (0.5 to 2 s) spreads: every
    // member stops and starts anew, as in the first start.
    for (int r = 1; r < runs; ++r) {
      StopAll(*all);
      auto again = UpAndReach(*all, log_level);
      if (!again) return again.error();
      f.reached_after.push_back(*again);
    }
    StopAll(*all);
    return {};
  };
  if (Error err = InNewMesh(logs, util::Sprintf("absent%d", absent), run)) return err;
  return f;
}

}  // namespace

int Absent(const std::vector<int>& absent, int real, int settle, int window, int runs,
           const std::string& log_level, const std::string& logs) {
  if (absent.empty() || real < 1 || window < 1 || runs < 1) {
    return Fail(NewError("--absent N[,N...], --real >= 1, --window >= 1 and --runs >= 1"));
  }
  std::vector<Figures> rows;
  for (int n : absent) {
    auto f = MeasureAbsent(n, real, settle, window, runs, log_level, logs);
    if (!f) {
      // The figures so far still count: a size the machine cannot hold is
      // reported with those that worked.
      Fail(util::Errorf("%d absent: %s", n, f.error().Message()));
      if (f.error().Is(Interrupted())) return 1;
      continue;
    }
    rows.push_back(*f);
    std::cerr << n << " absent: kelm CPU " << Fixed(f->cpu, 2) << " % of one core, " << f->kib
              << " KiB, " << f->threads << " threads, " << f->fds << " descriptors\n";
  }
  std::printf(
      "one kelm up (log level %s) with %d real peers on its LAN and N listed members that never "
      "come online; the most threads, descriptors and resident memory, and the CPU, over %d s "
      "after %d s more; the time to reach the real peers, median and range of %d starts\n\n",
      log_level.c_str(), real, window, settle, runs);
  std::printf(
      "| Absent | real peers reached after (median, range) | kelm CPU, %% of one core | threads "
      "| descriptors | resident MiB | growth per absent peer, KiB | load at start, end |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  const Figures* none = nullptr;
  for (const Figures& f : rows) {
    if (f.absent == 0) none = &f;
  }
  for (const Figures& f : rows) {
    std::string growth = "-";
    if (none && f.absent > 0) {
      growth = Fixed(static_cast<double>(f.kib - none->kib) / f.absent, 1);
    }
    auto [lo, hi] = std::minmax_element(f.reached_after.begin(), f.reached_after.end());
    std::printf("| %d | %.1f s (%.1f to %.1f) | %.2f | %d | %d | %.1f | %s | %.1f, %.1f |\n",
                f.absent, Median(f.reached_after), *lo, *hi, f.cpu, f.threads, f.fds,
                f.kib / 1024.0, growth.c_str(), f.load_start, f.load_end);
  }
  return rows.size() == absent.size() ? 0 : 1;
}

}  // namespace kelm::bench
