// Where the desktop program finds the console program and its
// configuration file.
#pragma once

#include <string>

namespace kelm::desktop {

struct AppPaths {
  // The console program's configuration file.
  std::string configPath;
  // The console program itself.
  std::string exePath;
};

// The paths of this machine, read from the environment and the running
// program once per call.
AppPaths DefaultAppPaths();

}  // namespace kelm::desktop
