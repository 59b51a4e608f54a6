// The persistent flags of kelm: defined on the root, accepted by every
// command, and handed to every handler.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace kelm::cli {

struct Flags {
  std::string ServerAddr;        // --server
  std::string ConfigPath;        // --config
  std::string LogLevel;          // --log-level
  std::string LogFile;           // --log-file
  std::string SetupKey;          // --setup-key
  std::string SetupKeyFile;      // --setup-key-file
  std::string PreSharedKey;      // --preshared-key
  std::string PreSharedKeyFile;  // --preshared-key-file

  // The flags given on the command line; the others hold their defaults.
  std::vector<std::string Flags::*> given;
  bool Given(std::string Flags::*field) const;
};

// One flag as the parser, the help and the completion scripts see it.
struct FlagSpec {
  const char* name;  // without the dashes
  std::string Flags::*field;
  const char* usage;
  bool names_file;  // its value is a path (for shell completion)
};

// In definition order.
const std::vector<FlagSpec>& PersistentFlags();

// The data folder: $PROGRAMDATA/Kelm/ when PROGRAMDATA is set, else
// /var/lib/kelm/.
std::string DataFolder();

// The defaults, worked out from the environment.
Flags DefaultFlags();

// Refuses flags that must not be given together: a secret and the file
// that holds it.
Error CheckFlags(const Flags& flags);

}  // namespace kelm::cli
