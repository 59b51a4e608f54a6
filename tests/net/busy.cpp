#include "tests/net/busy.h"

#include <dirent.h>
#include <sys/resource.h>

#include <fstream>
#include <string>

namespace kelm::testnet {
namespace {

std::chrono::nanoseconds ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // The microsecond parts are added without carrying into seconds; chrono adds them anyway, so 1 s
  // 600000 us plus 0 s 700000 us gives 1 s + 1300000 us = 2.3 s.
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

}  // namespace

std::chrono::nanoseconds BusyTime() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ProcessCpu();
  std::chrono::nanoseconds sum{0};
  bool counted = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // Time on a core, time waiting for one, time slices (nanoseconds).
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    long long running = 0, waiting = 0;
    if (in >> running >> waiting) {
      sum += std::chrono::nanoseconds(running + waiting);
      counted = true;
    }
  }
  closedir(dir);
  // Threads that have already exited are not in the folder, so their time is left out of the sum.
  return counted ? sum : ProcessCpu();
}

}  // namespace kelm::testnet
