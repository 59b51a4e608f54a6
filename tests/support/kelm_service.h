// The kelm service on this machine's SysV init, as tests see it: its
// script and pid file, and the removal of what a test left behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include "util/result.h"

namespace kelm::testsupport {

// This build's kelm as `cmake --install` lays it out, in a fresh folder
// that only root may change (in the machine's temporary folder): the
// service layer refuses to install a program that others may replace, and
// a build tree may be such a place. The folder goes with the object.
class InstalledKelm {
 public:
  static Result<std::unique_ptr<InstalledKelm>> Make();
  ~InstalledKelm();
  InstalledKelm(const InstalledKelm&) = delete;
  InstalledKelm& operator=(const InstalledKelm&) = delete;

  // PREFIX/bin/kelm
  const std::string& path() const { return path_; }

 private:
  InstalledKelm() = default;
  std::string prefix_;
  std::string path_;
};

inline constexpr const char* kServiceScript = "/etc/init.d/kelm";
inline constexpr const char* kServicePidFile = "/run/kelm.pid";

// Whether pid is a process that has not ended (a zombie has).
bool Alive(pid_t pid);
// Waits until pid has ended; false when it still runs after limit.
bool WaitGone(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

// The pid that the service's pid file names, 0 when there is none.
pid_t ServicePid();

// Ends a service process of a test's installed kelm (or of this build's)
// hard and removes its script, boot links and pid file: what a test left
// behind, also one that was killed. A service of another program is left
// alone.
void RemoveTestService();

}  // namespace kelm::testsupport
