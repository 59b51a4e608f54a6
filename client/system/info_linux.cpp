// System information on Linux: the distribution's name from os-release and
// the kernel release from uname.
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <thread>

#include "client/system/info.h"
#include "client/system/os_release.h"
#include "util/errno_text.h"
#include "util/log.h"

namespace kelm::system {

std::string getOSVersion() {
  utsname u{};
  if (uname(&u) != 0) {
    log::Errorf("uname: %s", util::ErrnoText(errno));
    // On a failed uname the fallback keeps OSVersion non-empty.
    return "0.0.0.0";
  }
  return u.release;
}

std::string getOS() {
  // The first os-release file that opens decides the result: "re" opens it close-on-exec, and a
  // file without PRETTY_NAME gives "Linux" without trying the second path.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) continue;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    std::string name = osReleaseValue(text, "PRETTY_NAME");
    return name.empty() ? "Linux" : name;
  }
  // Reached only when neither file opens, so ENOENT is logged whatever errno the opens left.
  log::Errorf("open /etc/os-release: %s", util::ErrnoText(ENOENT));
  return "Linux";
}

std::string_view buildOS() { return "linux"; }

std::string hostname() {
  char buf[256] = {0};
  // Passing one byte less keeps the zeroed last byte as a terminator even when the name is
  // truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  std::string name = buf;
  // Cuts at the first dot, e.g. "a.b.c" gives "a"; a name without a dot stays whole, since npos
  // takes the rest.
  return name.substr(0, name.find('.'));
}

int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts only the CPUs in this process's affinity mask; if that read fails, the hardware count
  // is used, which can be 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace kelm::system
