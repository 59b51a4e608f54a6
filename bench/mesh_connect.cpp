// mesh_bench connect: the time from starting `kelm up` on two registered
// members to the first ping answer over the mesh, per run, the median and
// the worst;
// on one LAN (the direct way) or from two LANs that cannot reach each
// other (the relayed way, through the TURN server).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "bench/mesh_commands.h"
#include "bench/mesh_measure.h"
#include "tests/mesh/mesh.h"
#include "util/format.h"

namespace kelm::bench {
namespace {

using Clock = std::chrono::steady_clock;
using testmesh::Member;

// The time of day in UTC, to find a run in the members' logs.
std::string TimeOfDay() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(now.tv_nsec / 1000000));
  return text;
}

// What wireguard-go logs (at its verbose level) when the handshake
// initiations of two peers crossed: each answered the other's and dropped
// the answer to its own, and the next try comes 5 s later.
constexpr const char* kCrossed = "Received invalid response message";

struct Timing {
  double seconds = 0;
  bool crossed = false;
};

Error Runs(testmesh::Mesh& mesh, int runs, const std::string& way, std::vector<Timing>* times,
           std::vector<Member*>* members) {
  auto lan1 = mesh.AddLan();
  if (!lan1) return lan1.error();
  testmesh::Lan* lan_b = *lan1;
  if (way == "relayed") {
    auto lan2 = mesh.AddLan();
    if (!lan2) return lan2.error();
    if (Error err = mesh.BlockBetween(**lan1, **lan2)) return err;
    lan_b = *lan2;
  }
  auto a = mesh.AddMember("a", *lan1);
  if (!a) return a.error();
  auto b = mesh.AddMember("b", lan_b);
  if (!b) return b.error();
  *members = {*a, *b};
  for (Member* m : *members) {
    if (Error err = m->Init()) return err;
  }
  std::printf("time from starting kelm up on two members to the first ping answer (%s)\n",
              way.c_str());
  for (int run = 1; run <= runs; ++run) {
    std::string at = TimeOfDay();
    size_t log_a = (*a)->Log().size(), log_b = (*b)->Log().size();
    auto start = Clock::now();
    for (Member* m : *members) {
      if (Error err = m->Up()) return err;
    }
    auto answered = PingUntil(**a, **b, std::chrono::seconds(120));
    if (!answered) return answered.error();  // interrupted: the mesh goes
    double took = std::chrono::duration<double>(Clock::now() - start).count();
    auto peer = (*a)->WgPeerOf(**b);
    std::string endpoint = peer ? peer->endpoint : "none";
    for (Member* m : *members) {
      auto status = m->Stop(SIGINT);
      if (!status) return status.error();
      if (*status != 0) return util::Errorf("%s: kelm up ended with status %d", m->name(), *status);
    }
    if (!*answered) return util::Errorf("run %d: no answer within 120 s", run);
    bool crossed = (*a)->Log().find(kCrossed, log_a) != std::string::npos ||
                   (*b)->Log().find(kCrossed, log_b) != std::string::npos;
    std::printf("  run %d (started %s UTC): %.2f s (endpoint %s)%s\n", run, at.c_str(), took,
                endpoint.c_str(), crossed ? ", handshake initiations crossed" : "");
    std::fflush(stdout);
    times->push_back({took, crossed});
  }
  return {};
}

}  // namespace

int Connect(int runs, const std::string& way, const std::string& logs) {
  if (way != "lan" && way != "relayed") return Fail(NewError("--way is lan or relayed"));
  if (runs < 1) return Fail(NewError("--runs is at least 1"));
  // wireguard-go (started by each kelm, which passes its environment on)
  // then logs its handshakes.
  setenv("LOG_LEVEL", "verbose", 1);
  std::vector<Timing> times;
  Error err = InNewMesh(logs, way, [&](testmesh::Mesh& mesh, std::vector<Member*>* members) {
    return Runs(mesh, runs, way, &times, members);
  });
  if (err) return Fail(err);
  std::vector<double> all, clean;
  for (const Timing& t : times) {
    all.push_back(t.seconds);
    if (!t.crossed) clean.push_back(t.seconds);
  }
  double worst = 0;
  for (double t : all) worst = std::max(worst, t);
  std::printf("median of %d runs: %.2f s, worst %.2f s; handshake initiations crossed in %zu\n",
              runs, Median(all), worst, all.size() - clean.size());
  if (!clean.empty()) {
    std::printf("median of the %zu runs whose handshake initiations did not cross: %.2f s\n",
                clean.size(), Median(clean));
  }
  return 0;
}

}  // namespace kelm::bench
