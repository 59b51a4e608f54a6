/*
 * Helpers shared by the mesh benchmarks, built on the test mesh's members and their network
 * namespaces. A process-wide interrupted flag is polled by Sleep and PingUntil, so these waits end
 * early with the single Interrupted() error. RunIperf, WaitWay and the iperf retry loop wait
 * through Sleep and so stop the same way. RunIperf starts a one-off iperf3 server in the target's
 * namespace, retries the client until it connects, and turns the client's JSON into an Iperf
 * through ParseIperf. ExpectWay tells the relayed way from the direct way by each side's WireGuard
 * peer endpoint, and WaitWay polls it together with pings.
 */
#include "bench/mesh_measure.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/mesh/process_stats.h"
#include "util/format.h"

namespace kelm::bench {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Result<Iperf> ParseIperf(const std::string& text, IperfMode mode) {
  // With exceptions off, bad JSON yields a discarded value instead of throwing. Only the first 200
  // characters of such output go into the error.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return util::Errorf("iperf3 wrote no JSON: %s", text.substr(0, 200));
  // iperf3 reports failures such as a refused connection in an "error" field. RunIperf searches
  // this message for "unable to connect" to decide whether to try again.
  if (j.contains("error")) return util::Errorf("iperf3: %s", j["error"].dump());
  const auto& end = j["end"];
  Iperf r;
  // TCP: what the receiver got. UDP: the sender's sum with the loss that
  // the receiver reported.
  const char* sum = end.contains("sum_received") ? "sum_received" : "sum";
  r.bits_per_second = end[sum].value("bits_per_second", 0.0);
  r.bytes = end[sum].value("bytes", uint64_t{0});
  if (mode == IperfMode::kUdp) {
    r.lost_percent = end["sum"].value("lost_percent", 0.0);
    // Without sum_received, the sender's sum is scaled by the reported loss. For example, 100
    // Mbit/s with lost_percent 5 becomes 95 Mbit/s, and 1,000,000 bytes becomes 950,000.
    if (!end.contains("sum_received")) {
      r.bits_per_second *= 1 - r.lost_percent / 100;
      r.bytes = static_cast<uint64_t>(static_cast<double>(r.bytes) * (1 - r.lost_percent / 100));
    }
  }
  return r;
}

}  // namespace

std::atomic<bool> interrupted{false};

const Error& Interrupted() {
  // Built once, so every caller gets the same Error and can match it, as with Is(Interrupted()).
  static const Error err = NewError("interrupted");
  return err;
}

Error Sleep(std::chrono::milliseconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    if (interrupted) return Interrupted();
    // Sleeps in slices of at most 100 ms, so a signal is noticed within about that time. The last
    // slice is the remainder, so 250 ms runs as 100, 100, then 50.
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, until - Clock::now()));
  }
  // Checked again after the loop, so a flag set during the last slice, or a zero duration, still
  // reports the interruption.
  return interrupted ? Interrupted() : Error();
}

int Fail(const Error& err) {
  std::cerr << "mesh_bench: " << err.Message() << "\n";
  return 1;
}

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  // An even count averages the two middle values: {4,1,3,2} sorts to {1,2,3,4} and gives 2.5,
  // while {3,1,2} gives 2.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Result<Spent> CpuSpent(pid_t kelm, pid_t wireguard) {
  auto k = testmesh::CpuSeconds(kelm);
  if (!k) return k.error();
  auto w = testmesh::CpuSeconds(wireguard);
  if (!w) return w.error();
  return Spent{*k, *w};
}

Result<Iperf> RunIperf(const testmesh::Member& from, const testmesh::Member& to, IperfMode mode,
                       int seconds) {
  const std::string ip = to.TunnelIp();
  cmd::SpawnOptions server;
  server.name = "iperf3";
  server.args = {"--server", "--one-off", "--bind", ip};
  server.stdout_mode = cmd::StdStream::kNull;
  server.stderr_mode = cmd::StdStream::kNull;
  auto child = to.ns().Start(server);
  if (!child) return child.error();
  std::vector<std::string> argv = {"iperf3", "--client", ip, "--time", std::to_string(seconds),
                                   "--json"};
  if (mode == IperfMode::kUdp) {
    argv.insert(argv.end(), {"--udp", "--bitrate", "0", "--length", "1200"});
  }
  // The server needs a moment before it listens.
  Error last;
  // Up to 20 tries, 200 ms apart, with the sleep before each try to give the server time to
  // listen. An Exec error returns at once. Only "unable to connect" is retried; any other iperf3
  // or JSON error ends the loop and is returned.
  for (int i = 0; i < 20; ++i) {
    if (Error err = Sleep(200ms)) return err;
    auto [res, err] = from.ns().Exec(argv);
    if (err) return err;
    auto r = ParseIperf(res.Stdout, mode);
    if (r) return r;
    last = r.error();
    if (last.Message().find("unable to connect") == std::string::npos) break;
  }
  return last;
}

Error ExpectWay(const testmesh::Member& a, const testmesh::Member& b, bool relayed) {
  // Both directions are checked, because each side holds its own peer entry and the two can be on
  // different ways.
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto peer = x->WgPeerOf(*y);
    if (!peer) return util::Errorf("%s has no WireGuard peer for %s", x->name(), y->name());
    bool local = testmesh::EndpointHost(peer->endpoint) == "127.0.0.1";
    if (local != relayed) {
      return util::Errorf("%s reaches %s %s (endpoint %s)", x->name(), y->name(),
                          local ? "through its relay" : "directly", peer->endpoint);
    }
  }
  return {};
}

Error WaitWay(const testmesh::Member& a, const testmesh::Member& b, bool relayed,
              std::chrono::seconds within) {
  auto until = Clock::now() + within;
  Error err;
  do {
    err = ExpectWay(a, b, relayed);
    // Pings in both directions run only once the way matches. ExpectWay's last error is kept, so a
    // timeout reports a wrong way rather than only no reach.
    if (!err && a.Ping(b, 2s) && b.Ping(a, 2s)) return {};
    if (Error stop = Sleep(500ms)) return stop;
  } while (Clock::now() < until);
  return err ? err : util::Errorf("%s and %s do not reach each other", a.name(), b.name());
}

Error CutPath(const testmesh::Member& a, const testmesh::Member& b, bool cut) {
  // A filter on the way out, not a route: the ICE library's sockets may
  // be bound to the interface, which takes them past a blackhole route.
  for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    // Without cut, each side only deletes its meshcut table, which takes its chain and rule with
    // it.
    std::vector<std::vector<std::string>> steps = {{"nft", "delete", "table", "ip", "meshcut"}};
    if (cut) {
      // The order matters: the table, then the chain hooked into output, then the rule dropping
      // packets to the other member's LAN address.
      steps = {{"nft", "add", "table", "ip", "meshcut"},
               {"nft", "add", "chain", "ip", "meshcut", "out",
                "{ type filter hook output priority 0 ; }"},
               {"nft", "add", "rule", "ip", "meshcut", "out", "ip", "daddr", y->lan_ip(), "drop"}};
    }
    for (const auto& argv : steps) {
      auto r = x->Exec(argv);
      if (!r) return r.error();
    }
  }
  return {};
}

Error PushBothWays(testmesh::Mesh& mesh, const testmesh::Member& a, const std::string& op,
                   const std::vector<testmesh::Member*>& peers) {
  // a gets one push naming all peers, then each peer gets its own push naming a, so N peers take
  // N+1 pushes.
  if (Error err = mesh.Push(&a, op, {peers.begin(), peers.end()})) return err;
  for (const testmesh::Member* m : peers) {
    if (Error err = mesh.Push(m, op, {&a})) return err;
  }
  return {};
}

void StopAll(const std::vector<testmesh::Member*>& members) {
  std::vector<std::thread> stops;
  // One thread per member lets the stops run in parallel. Each Stop result is discarded.
  for (testmesh::Member* m : members) stops.emplace_back([m] { (void)m->Stop(SIGINT); });
  for (auto& t : stops) t.join();
}

void SaveLogs(const std::vector<testmesh::Member*>& members, const std::string& dir,
              const std::string& prefix) {
  if (dir.empty()) return;
  for (const testmesh::Member* m : members) {
    testsupport::WriteFile(dir + "/" + prefix + "-" + m->name() + ".log", m->Log());
  }
}

Error InNewMesh(const std::string& logs, const std::string& prefix,
                const std::function<Error(testmesh::Mesh&, std::vector<testmesh::Member*>*)>& run) {
  auto mesh = testmesh::Mesh::Create({.quiet_server = true});
  if (!mesh) return mesh.error();
  std::vector<testmesh::Member*> members;
  // run appends members as it makes them, so logs of members made before a failure are still
  // saved.
  Error err = run(**mesh, &members);
  SaveLogs(members, logs, prefix);
  return err;
}

Result<bool> PingUntil(const testmesh::Member& from, const testmesh::Member& to,
                       std::chrono::seconds within) {
  auto until = Clock::now() + within;
  do {
    // Checked before each ping. The do-while sends at least one ping even when within is zero.
    if (interrupted) return Interrupted();
    // One ping, waiting at most 1 s for its answer.
    if (from.Ping(to.TunnelIp(), 0s)) return true;
  } while (Clock::now() < until);
  return false;
}

}  // namespace kelm::bench
