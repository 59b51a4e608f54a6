/*
 * Defines the table of persistent string flags, each tying a name and a usage text to a member of
 * Flags, and the checks and defaults built on that table. Lookups by member pointer walk the
 * table: NameOf here, and the help text and argument masking elsewhere. Flags::Given tells a value
 * typed on the command line from a default by the member pointers kept in given. CheckFlags
 * refuses a key given both inline and by file, and two keys that would both be read from standard
 * input.
 */
#include "client/cmd/detail/flags.h"

#include <algorithm>
#include <cstdlib>

#include "client/internal/config.h"
#include "util/format.h"

namespace kelm::cli {

const std::vector<FlagSpec>& PersistentFlags() {
  // A function-local static is built on the first call and then returned by reference, so the
  // entries live for the rest of the process.
  static const std::vector<FlagSpec> flags = {
      {"server", &Flags::ServerAddr, "sets server address", false},
      {"config", &Flags::ConfigPath, "KeLm config file location", true},
      {"log-level", &Flags::LogLevel, "sets Kelm log level", false},
      {"log-file", &Flags::LogFile,
       "sets Kelm log path. If console is specified the the log will be output to stdout", true},
      {"setup-key", &Flags::SetupKey,
       "Setup key obtained from the Management Service Dashboard (used to register peer)", false},
      {"setup-key-file", &Flags::SetupKeyFile,
       "reads the setup key from this file (- for standard input), so that it stands on no "
       "command line",
       true},
      {"preshared-key", &Flags::PreSharedKey,
       "Sets Wireguard PreSharedKey property. If set, then only peers that have the same key can "
       "communicate.",
       false},
      {"preshared-key-file", &Flags::PreSharedKeyFile,
       "reads the pre-shared key from this file (- for standard input), so that it stands on no "
       "command line",
       true},
  };
  return flags;
}

// Linear search of the recorded member pointers. A value placed by DefaultFlags is never recorded,
// so Given is false for it even when the value is not empty.
bool Flags::Given(std::string Flags::*field) const {
  return std::find(given.begin(), given.end(), field) != given.end();
}

namespace {

// Maps a member pointer back to its flag name for messages. A member with no entry in the table
// gives the empty string.
const char* NameOf(std::string Flags::*field) {
  for (const auto& f : PersistentFlags()) {
    if (f.field == field) return f.name;
  }
  return "";
}

Error NotBoth(const Flags& flags, std::string Flags::*a, std::string Flags::*b) {
  // Only two given flags conflict. A flag given with an empty value still counts, because Given
  // checks presence, not content.
  if (!flags.Given(a) || !flags.Given(b)) return {};
  return util::Errorf("give --%s or --%s, not both", NameOf(a), NameOf(b));
}

}  // namespace

Error CheckFlags(const Flags& flags) {
  if (Error err = NotBoth(flags, &Flags::SetupKey, &Flags::SetupKeyFile)) return err;
  if (Error err = NotBoth(flags, &Flags::PreSharedKey, &Flags::PreSharedKeyFile)) return err;
  // Standard input can be read once.
  if (flags.SetupKeyFile == "-" && flags.PreSharedKeyFile == "-") {
    return NewError(
        "standard input holds one key: give --setup-key-file - or "
        "--preshared-key-file -, not both");
  }
  return {};
}

std::string DataFolder() {
  const char* program_data = std::getenv("PROGRAMDATA");
  // An unset or empty PROGRAMDATA falls back to the fixed folder. PROGRAMDATA=/tmp/pd gives
  // /tmp/pd/Kelm/, so the configuration default becomes /tmp/pd/Kelm/config.json.
  if (program_data != nullptr && *program_data != '\0') return std::string(program_data) + "/Kelm/";
  return "/var/lib/kelm/";
}

// These are the defaults the help shows. given stays empty, so none of them counts as typed.
Flags DefaultFlags() {
  Flags f;
  f.ServerAddr = internal::DefaultServerHost();
  f.ConfigPath = DataFolder() + "config.json";
  f.LogLevel = "error";
  f.LogFile = DataFolder() + "client.log";
  return f;
}

}  // namespace kelm::cli
