// The commands of mesh_bench (bench/README.md). Each builds a mesh of real
// kelm members in network namespaces (tests/mesh), measures, prints its
// table on standard output and removes everything it made, also when it
// fails or is interrupted. Each gives the program's exit status.
#pragma once

#include <string>
#include <vector>

namespace kelm::bench {

// TCP and UDP throughput over the direct way and the relayed ways, side by
// side, with the CPU that kelm spends per gigabyte on each. With a logs
// folder, the members' logs are written there at the end.
int Throughput(int seconds, const std::string& logs);

// The time from starting `kelm up` on two members to the first ping answer
// over the mesh, runs times; way is "lan" or "relayed". With a logs folder,
// the members' logs are written there at the end.
int Connect(int runs, const std::string& way, const std::string& logs);

// What taking relayed connections down costs one kelm up with `peers`
// relayed peers: its CPU in the 3 s after a "del" of one of them and of the
// others at once, and the time to exit after SIGINT with its CPU until
// then. With a logs folder, the members' logs are written there at the end.
int Teardown(int peers, const std::string& logs);

// CPU and resident memory of one idle `kelm up` among n other members, for
// each n of peers in turn, with the growth per peer between them.
int Idle(const std::vector<int>& peers, int settle, int window);

// What listed members that never come online cost one `kelm up` (run at
// log_level) beside `real` real peers, for each count of absent ones in
// turn: the time to reach the real peers (over `runs` starts), its CPU,
// threads, descriptors and resident memory, with the growth per absent
// peer against 0. With a logs folder, the members' logs are written there
// at the end.
int Absent(const std::vector<int>& absent, int real, int settle, int window, int runs,
           const std::string& log_level, const std::string& logs);

}  // namespace kelm::bench
