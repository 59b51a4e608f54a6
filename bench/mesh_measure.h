// What the mesh benchmarks (mesh_bench) share: iperf3 between two
// members, the way a pair took, cutting the path between two members, the
// stop on SIGINT or SIGTERM, and number texts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/mesh/mesh.h"
#include "util/error.h"
#include "util/result.h"

namespace kelm::bench {

// Set once SIGINT or SIGTERM came: the benchmark stops at its next step
// and removes what it made.
extern std::atomic<bool> interrupted;
// The error of a benchmark that was interrupted.
const Error& Interrupted();
// Sleeps for d, or less when interrupted: Interrupted() then.
Error Sleep(std::chrono::milliseconds d);

// Prints the error on standard error; the exit status of a failed run.
int Fail(const Error& err);

// v with the given number of decimals.
std::string Fixed(double v, int decimals);
// The median of values (not empty).
double Median(std::vector<double> values);

// CPU seconds, user and system, that a kelm and its wireguard-go have
// spent so far.
struct Spent {
  double kelm = 0, wireguard = 0;
};
Result<Spent> CpuSpent(pid_t kelm, pid_t wireguard);

enum class IperfMode { kTcp, kUdp };

struct Iperf {
  double bits_per_second = 0;  // what the receiver got
  uint64_t bytes = 0;          // payload the receiver got
  double lost_percent = 0;     // UDP only
};

// iperf3 for the given seconds from `from` to `to`'s tunnel address, the
// server in to's namespace. UDP goes as fast as the sender can, in
// datagrams of 1,200 bytes (inside the tunnel's MTU of 1,280).
Result<Iperf> RunIperf(const testmesh::Member& from, const testmesh::Member& to, IperfMode mode,
                       int seconds);

// Whether each of the two holds a WireGuard peer for the other on the
// relayed way (the endpoint is its local relay on 127.0.0.1) or the
// direct way.
Error ExpectWay(const testmesh::Member& a, const testmesh::Member& b, bool relayed);
// Waits until ExpectWay holds and each reaches the other.
Error WaitWay(const testmesh::Member& a, const testmesh::Member& b, bool relayed,
              std::chrono::seconds within);

// Each of the two drops what it would send to the other's LAN address (an
// nftables table "meshcut" in its namespace), so that ICE finds no path
// between them but through the TURN relay; with cut false, the path is
// whole again.
Error CutPath(const testmesh::Member& a, const testmesh::Member& b, bool cut = true);

// Update op naming peers for a, and naming a for each of peers, as the
// management service tells both sides of a change.
Error PushBothWays(testmesh::Mesh& mesh, const testmesh::Member& a, const std::string& op,
                   const std::vector<testmesh::Member*>& peers);

// Sends SIGINT to every member's kelm up at once and waits for them all
// (each at most 45 s, then it is killed): a big mesh stops in the time of
// its slowest member.
void StopAll(const std::vector<testmesh::Member*>& members);

// Writes each member's log to DIR/PREFIX-NAME.log; nothing for an empty dir.
void SaveLogs(const std::vector<testmesh::Member*>& members, const std::string& dir,
              const std::string& prefix);

// Runs run in a new mesh (quiet server) with the list of members it makes,
// then writes their logs (SaveLogs) and removes the mesh: run's error.
Error InNewMesh(const std::string& logs, const std::string& prefix,
                const std::function<Error(testmesh::Mesh&, std::vector<testmesh::Member*>*)>& run);

// Pings from `from` to `to` over the mesh until an answer comes, the time
// is up or the run is interrupted: whether an answer came.
Result<bool> PingUntil(const testmesh::Member& from, const testmesh::Member& to,
                       std::chrono::seconds within);

}  // namespace kelm::bench
