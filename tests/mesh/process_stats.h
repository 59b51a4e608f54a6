// What a running kelm holds and spends, read from /proc: for the fault
// tests (nothing may pile up) and the benchmarks (CPU and memory).
#pragma once

#include <sys/types.h>

#include <string>

#include "tests/mesh/mesh.h"
#include "util/result.h"

namespace kelm::testmesh {

// The process in a member's namespace whose name is name: "kelm" for its
// running `kelm up` (the foreground one or the service), "wireguard-go"
// for the device of that kelm.
Result<pid_t> PidNamed(const Member& member, const std::string& name);
inline Result<pid_t> KelmPid(const Member& member) { return PidNamed(member, "kelm"); }

// What a process holds. The sockets are those of its network namespace
// that some process holds open (sockets in TIME_WAIT belong to nobody and
// are not counted).
struct ProcessCounts {
  int threads = 0;
  int fds = 0;
  int children = 0;
  int udp_sockets = 0;
  int tcp_sockets = 0;

  bool operator==(const ProcessCounts&) const = default;
  // "threads 12, fds 30, children 1, udp 6, tcp 2"
  std::string String() const;
};
Result<ProcessCounts> CountsOf(pid_t pid);

// CPU time that the process has spent so far, user and system, in seconds.
Result<double> CpuSeconds(pid_t pid);

// Resident memory of the process in KiB (VmRSS).
Result<long> ResidentKiB(pid_t pid);

// What each thread of the process is doing, for a test that found it stuck:
// the stacks that gdb shows when it is installed, else each thread's name
// and the kernel function it waits in.
std::string ThreadStacks(pid_t pid);

}  // namespace kelm::testmesh
