// Whole-mesh figures of real kelm members in network namespaces
// (tests/mesh), as root:
//
//   mesh_bench connect [--runs N] [--way lan|relayed]
//     the time from starting `kelm up` on two registered members to the
//     first ping answer over the mesh, per run and the median; on one LAN
//     (the direct way) or from two LANs that cannot reach each other (the
//     relayed way, through the TURN server).
//
//   mesh_bench idle [--peers N] [--settle S] [--window W]
//     the CPU time and resident memory of one `kelm up` (and of its
//     wireguard-go) in a mesh of N other real `kelm up` members on one LAN,
//     measured over W seconds once every member is connected to it and S
//     more seconds have passed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/mesh/mesh.h"
#include "tests/support/temp_dir.h"
#include "util/format.h"

namespace kelm::testmesh {
namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "mesh_bench: %s\n", what.c_str());
  return 1;
}

// Clock ticks of CPU time (user and system) of pid.
long CpuTicks(pid_t pid) {
  std::string stat = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Fields after the name, from the state (3rd): utime is the 14th, stime
  // the 15th.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// A line of /proc/PID/status ("VmRSS", "Threads"): its number.
long StatusValue(pid_t pid, const std::string& name) {
  std::istringstream in(testsupport::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  }
  return -1;
}

pid_t WireguardGoOf(const Member& m) {
  for (pid_t pid : m.ns().Processes()) {
    std::string comm = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/comm");
    if (comm.rfind("wireguard-go", 0) == 0) return pid;
  }
  return 0;
}

std::string Arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return fallback;
}

int Connect(int runs, const std::string& way) {
  auto mesh = Mesh::Create({.quiet_server = true});
  if (!mesh) return Fail(mesh.error().Message());
  auto lan1 = (*mesh)->AddLan();
  if (!lan1) return Fail(lan1.error().Message());
  Lan* lan_b = *lan1;
  if (way == "relayed") {
    auto lan2 = (*mesh)->AddLan();
    if (!lan2) return Fail(lan2.error().Message());
    if (Error err = (*mesh)->BlockBetween(**lan1, **lan2)) return Fail(err.Message());
    lan_b = *lan2;
  } else if (way != "lan") {
    return Fail("--way is lan or relayed");
  }
  auto a = (*mesh)->AddMember("a", *lan1);
  auto b = (*mesh)->AddMember("b", lan_b);
  if (!a || !b) return Fail("cannot add the members");
  for (Member* m : {*a, *b}) {
    if (Error err = m->Init()) return Fail(err.Message());
  }
  std::printf("time from starting kelm up on two members to the first ping answer (%s)\n",
              way.c_str());
  std::vector<double> times;
  for (int run = 1; run <= runs; ++run) {
    auto start = Clock::now();
    for (Member* m : {*a, *b}) {
      if (Error err = m->Up()) return Fail(err.Message());
    }
    bool answered = false;
    while (!answered && Clock::now() - start < std::chrono::seconds(120)) {
      answered = (*a)->Ping((*b)->TunnelIp(), std::chrono::seconds(0));
    }
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    auto peer = (*a)->WgPeerOf(**b);
    std::string endpoint = peer ? peer->endpoint : "none";
    for (Member* m : {*a, *b}) {
      auto status = m->Stop(SIGINT);
      if (!status || *status != 0) return Fail("a member did not stop cleanly");
    }
    if (!answered) return Fail(util::Sprintf("run %d: no answer within 120 s", run));
    std::printf("  run %d: %.2f s (endpoint %s)\n", run, took, endpoint.c_str());
    std::fflush(stdout);
    times.push_back(took);
  }
  std::sort(times.begin(), times.end());
  double median = times.size() % 2 ? times[times.size() / 2]
                                   : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf("median of %d runs: %.2f s\n", runs, median);
  return 0;
}

int Idle(int peers, int settle, int window) {
  auto mesh = Mesh::Create({.quiet_server = true});
  if (!mesh) return Fail(mesh.error().Message());
  auto lan = (*mesh)->AddLan();
  if (!lan) return Fail(lan.error().Message());
  std::vector<Member*> members;
  for (int i = 0; i <= peers; ++i) {
    auto m = (*mesh)->AddMember(i == 0 ? "measured" : util::Sprintf("m%d", i), *lan);
    if (!m) return Fail(m.error().Message());
    if (Error err = (*m)->Init()) return Fail(err.Message());
    members.push_back(*m);
  }
  for (Member* m : members) {
    if (Error err = m->Up()) return Fail(err.Message());
  }
  Member* measured = members.front();
  auto start = Clock::now();
  for (size_t i = 1; i < members.size(); ++i) {
    if (!measured->Ping(*members[i], std::chrono::seconds(300))) {
      if (const char* keep = std::getenv("MESH_BENCH_LOGS")) {
        for (Member* m : {measured, members[i]}) {
          testsupport::WriteFile(std::string(keep) + "/" + m->name() + ".log", m->Log());
        }
      }
      return Fail(members[i]->name() + " is not reached");
    }
  }
  std::printf("%d peers: every one reached after %.1f s; settling %d s, measuring %d s\n", peers,
              std::chrono::duration<double>(Clock::now() - start).count(), settle, window);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  pid_t kelm = measured->UpPid();
  pid_t wg = WireguardGoOf(*measured);
  long kelm0 = CpuTicks(kelm), wg0 = CpuTicks(wg);
  std::this_thread::sleep_for(std::chrono::seconds(window));
  long kelm1 = CpuTicks(kelm), wg1 = CpuTicks(wg);
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  auto percent = [&](long t0, long t1) { return 100.0 * (t1 - t0) / tick / window; };
  std::printf("  kelm up:      CPU %.2f %% of one core, resident %ld KiB, %ld threads\n",
              percent(kelm0, kelm1), StatusValue(kelm, "VmRSS"), StatusValue(kelm, "Threads"));
  std::printf("  wireguard-go: CPU %.2f %% of one core, resident %ld KiB\n", percent(wg0, wg1),
              StatusValue(wg, "VmRSS"));
  for (Member* m : members) (void)m->Stop(SIGINT);
  return 0;
}

}  // namespace
}  // namespace kelm::testmesh

int main(int argc, char** argv) {
  using namespace kelm::testmesh;
  std::string what = argc > 1 ? argv[1] : "";
  if (::geteuid() != 0) return Fail("run it as root");
  if (what == "connect") {
    return Connect(std::atoi(Arg(argc, argv, "--runs", "5").c_str()), Arg(argc, argv, "--way", "lan"));
  }
  if (what == "idle") {
    return Idle(std::atoi(Arg(argc, argv, "--peers", "1").c_str()),
                std::atoi(Arg(argc, argv, "--settle", "20").c_str()),
                std::atoi(Arg(argc, argv, "--window", "60").c_str()));
  }
  return Fail("usage: mesh_bench connect [--runs N] [--way lan|relayed] | "
              "idle [--peers N] [--settle S] [--window W]");
}
