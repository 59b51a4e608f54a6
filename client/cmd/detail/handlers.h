// The handlers of the commands. Each lives in the file named after its
// command (version.cpp, init.cpp, up.cpp, service.cpp); all of them write
// their results on standard output.
#pragma once

#include "client/cmd/detail/flags.h"
#include "util/error.h"

namespace kelm::cli {

// Never fail: they print what went wrong.
void versionCmd();
void initCmd(const Flags& flags);

// The foreground run.
Error upCmd(const Flags& flags);

// The service subcommands.
Error serviceRunCmd(const Flags& flags);
Error serviceStartCmd(const Flags& flags);
Error serviceStopCmd(const Flags& flags);
Error serviceRestartCmd(const Flags& flags);
Error serviceStatusCmd(const Flags& flags);
Error serviceInstallCmd(const Flags& flags);
Error serviceUninstallCmd(const Flags& flags);

}  // namespace kelm::cli
