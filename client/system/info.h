// The system information that registration sends.
#pragma once

#include <string>
#include <string_view>

namespace kelm::system {

struct Info {
  std::string BuildOS;
  std::string Kernel;
  std::string Core;
  std::string Platform;
  std::string OS;
  std::string OSVersion;
  std::string Hostname;
  int CPUs = 0;
  std::string KelmVersion;
};

// A new record; never fails: each read that fails is logged at error level
// and replaced by its fallback.
Info GetInfo();

// The platform layer (info_<os>.cpp).
// The operating-system version text.
std::string getOSVersion();
// The operating system's product name.
std::string getOS();
// "linux", "windows", ...
std::string_view buildOS();
// The machine's host name without domain; empty when it cannot be read.
std::string hostname();
// The number of logical processors this process may use.
int cpuCount();

}  // namespace kelm::system
