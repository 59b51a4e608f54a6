// The kelm service on this machine's SysV init, as tests see it: its
// script and pid file, and the removal of what a test left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace kelm::testsupport {

inline constexpr const char* kServiceScript = "/etc/init.d/kelm";
inline constexpr const char* kServicePidFile = "/run/kelm.pid";

// Whether pid is a process that has not ended (a zombie has).
bool Alive(pid_t pid);
// Waits until pid has ended; false when it still runs after limit.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The pid that the service's pid file names, 0 when there is none.
pid_t ServicePid();

// Ends a service process of this build's kelm hard and removes its script,
// boot links and pid file: what a test left behind, also one that was
// killed. A service of another program is left alone.
void RemoveTestService();

}  // namespace kelm::testsupport
