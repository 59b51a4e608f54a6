#include <unistd.h>

#include <cstdlib>

#include "desktop/app_paths.h"

namespace kelm::desktop {
namespace {

// The folder of the running executable; empty when it cannot be read.
std::string ExecutableFolder() {
  std::string path(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) return "";
  path.resize(static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

}  // namespace

AppPaths DefaultAppPaths() {
  AppPaths paths;
  // An empty PROGRAMDATA counts as unset, as it does for kelm.
  const char* data = std::getenv("PROGRAMDATA");
  paths.configPath = data != nullptr && *data != '\0' ? std::string(data) + "/Kelm/config.json"
                                                      : "/var/lib/kelm/config.json";
  // The console program lives beside this one; a folder that cannot be read
  // leaves the bare suffix, never a lookup along PATH.
  paths.exePath = ExecutableFolder() + "/kelm";
  return paths;
}

}  // namespace kelm::desktop
