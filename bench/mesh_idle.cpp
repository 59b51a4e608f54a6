// mesh_bench idle: the CPU time and resident memory of one `kelm up` (and
// of its wireguard-go) in a mesh of N other real `kelm up` members on one
// LAN, measured over a window once every member is connected to it and a
// while more has passed. One mesh per N, one after the other.
#include <unistd.h>

#include <cstdio>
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
  int peers = 0;
  double reached_after = 0;  // s from the start of every kelm up
  double kelm_cpu = 0;       // % of one core
  long kelm_kib = 0;
  int kelm_threads = 0;
  double wg_cpu = 0;
  long wg_kib = 0;
};

Result<Figures> MeasureIdle(int peers, int settle, int window) {
  auto mesh = testmesh::Mesh::Create({.quiet_server = true});
  if (!mesh) return mesh.error();
  auto lan = (*mesh)->AddLan();
  if (!lan) return lan.error();
  auto first = (*mesh)->AddMember("measured", *lan);
  if (!first) return first.error();
  Member& measured = **first;
  std::vector<Member*> members = {&measured};
  for (int i = 1; i <= peers; ++i) {
    auto m = (*mesh)->AddMember(util::Sprintf("m%d", i), *lan);
    if (!m) return m.error();
    members.push_back(*m);
  }
  for (Member* m : members) {
    if (Error err = m->Init()) return err;
  }
  auto start = Clock::now();
  for (Member* m : members) {
    if (Error err = m->Up()) return err;
  }
  for (size_t i = 1; i < members.size(); ++i) {
    auto reached = PingUntil(measured, *members[i], std::chrono::seconds(300));
    if (!reached) return reached.error();
    if (!*reached) return util::Errorf("%s is not reached", members[i]->name());
  }
  Figures f;
  f.peers = peers;
  f.reached_after = std::chrono::duration<double>(Clock::now() - start).count();
  std::cerr << peers << " peers: every one reached after " << Fixed(f.reached_after, 1)
            << " s; settling " << settle << " s, measuring " << window << " s\n";
  if (Error err = Sleep(std::chrono::seconds(settle))) return err;
  auto kelm = testmesh::KelmPid(measured);
  if (!kelm) return kelm.error();
  auto wg = testmesh::PidNamed(measured, "wireguard-go");
  if (!wg) return wg.error();
  auto s0 = CpuSpent(*kelm, *wg);
  if (!s0) return s0.error();
  if (Error err = Sleep(std::chrono::seconds(window))) return err;
  auto s1 = CpuSpent(*kelm, *wg);
  if (!s1) return s1.error();
  f.kelm_cpu = 100 * (s1->kelm - s0->kelm) / window;
  f.wg_cpu = 100 * (s1->wireguard - s0->wireguard) / window;
  auto kib = testmesh::ResidentKiB(*kelm);
  auto wg_kib = testmesh::ResidentKiB(*wg);
  auto counts = testmesh::CountsOf(*kelm);
  if (!kib || !wg_kib || !counts) return NewError("the measured kelm is gone");
  f.kelm_kib = *kib;
  f.wg_kib = *wg_kib;
  f.kelm_threads = counts->threads;
  StopAll(members);
  return f;
}

}  // namespace

int Idle(const std::vector<int>& peers, int settle, int window) {
  if (peers.empty() || window < 1) return Fail(NewError("--peers N[,N...] and --window >= 1"));
  std::vector<Figures> rows;
  for (int n : peers) {
    auto f = MeasureIdle(n, settle, window);
    if (!f) {
      // The figures so far still count: a mesh too big for the machine
      // is reported with the largest that worked.
      Fail(util::Errorf("%d peers: %s", n, f.error().Message()));
      if (f.error().Is(Interrupted()) || rows.empty()) return 1;
      break;
    }
    rows.push_back(*f);
    std::cerr << n << " peers: kelm CPU " << Fixed(f->kelm_cpu, 2) << " % of one core, "
              << f->kelm_kib << " KiB, " << f->kelm_threads << " threads\n";
  }
  std::printf("one idle kelm up among N peers on one LAN, measured over %d s after %d s more\n\n",
              window, settle);
  std::printf(
      "| Peers | all reached after | kelm CPU, %% of one core | kelm resident KiB "
      "| growth per peer KiB | kelm threads | wireguard-go CPU %% | wireguard-go KiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    const Figures& f = rows[i];
    std::string growth = "-";
    if (i > 0 && f.peers != rows[i - 1].peers) {
      growth = Fixed(
          static_cast<double>(f.kelm_kib - rows[i - 1].kelm_kib) / (f.peers - rows[i - 1].peers),
          0);
    }
    std::printf("| %d | %.1f s | %.2f | %ld | %s | %d | %.2f | %ld |\n", f.peers, f.reached_after,
                f.kelm_cpu, f.kelm_kib, growth.c_str(), f.kelm_threads, f.wg_cpu, f.wg_kib);
  }
  return rows.size() == peers.size() ? 0 : 1;
}

}  // namespace kelm::bench
