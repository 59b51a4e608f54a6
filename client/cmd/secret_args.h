// The values of the secret flags (--setup-key, --preshared-key) stand in
// the process's own argument memory, which every local user reads through
// /proc/PID/cmdline and ps, for as long as the process lives.
#pragma once

namespace kelm::cli {

// Overwrites those values in place (each byte with '*'), as "--flag VALUE"
// and "--flag=VALUE", up to a "--" that ends the flags. Call it once the
// arguments have been copied for parsing.
void HideSecretArguments(int argc, char** argv);

}  // namespace kelm::cli
