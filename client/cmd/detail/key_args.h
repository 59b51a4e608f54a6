// The values that commands take from the flags for the configuration file
// and the registration, the secret ones read from a file or standard input
// when the command line names one (--setup-key-file, --preshared-key-file),
// so that they never stand in an argument list that every local user reads.
#pragma once

#include <optional>
#include <string>

#include "client/cmd/detail/flags.h"
#include "util/result.h"

namespace kelm::cli {

// What the configuration file is loaded with (GetConfig, SetConfig): only
// what the command line gives replaces what the file holds.
struct ConfigArgs {
  // --server when given, else empty: the stored host (the built-in one
  // for a new file).
  std::string server_host;
  // --preshared-key or the content of --preshared-key-file when given,
  // else none: the stored key stays.
  std::optional<std::string> pre_shared_key;
};
Result<ConfigArgs> ConfigArguments(const Flags& flags);

// --setup-key, or the content of --setup-key-file when that is given.
Result<std::string> SetupKeyArgument(const Flags& flags);

// The whole content of the file at path, or of standard input for "-",
// without one line end at its end. An unreadable or empty file is an error
// that names the flag and the file, never the content.
Result<std::string> ReadKeyFile(const std::string& flag, const std::string& path);

}  // namespace kelm::cli
