#include "client/cmd/flags.h"

#include <cstdlib>

#include "client/internal/config.h"

namespace kelm::cmd {

const std::vector<FlagSpec>& PersistentFlags() {
  static const std::vector<FlagSpec> flags = {
      {"server", &Flags::ServerAddr, "sets server address", false},
      {"config", &Flags::ConfigPath, "KeLm config file location", true},
      {"log-level", &Flags::LogLevel, "sets Kelm log level", false},
      {"log-file", &Flags::LogFile,
       "sets Kelm log path. If console is specified the the log will be output to stdout", true},
      {"setup-key", &Flags::SetupKey,
       "Setup key obtained from the Management Service Dashboard (used to register peer)", false},
      {"preshared-key", &Flags::PreSharedKey,
       "Sets Wireguard PreSharedKey property. If set, then only peers that have the same key can "
       "communicate.",
       false},
  };
  return flags;
}

std::string DataFolder() {
  const char* program_data = std::getenv("PROGRAMDATA");
  if (program_data != nullptr && *program_data != '\0') return std::string(program_data) + "/Kelm/";
  return "/var/lib/kelm/";
}

Flags DefaultFlags() {
  Flags f;
  f.ServerAddr = internal::DefaultServerHost();
  f.ConfigPath = DataFolder() + "config.json";
  f.LogLevel = "error";
  f.LogFile = DataFolder() + "client.log";
  return f;
}

}  // namespace kelm::cmd
