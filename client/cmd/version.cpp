/*
 * Prints the program version as one line on standard output and flushes it.
 */
#include <cstdio>

#include "client/cmd/detail/handlers.h"
#include "util/version.h"

namespace kelm::cli {

void versionCmd() {
  std::printf("%s\n", ProgramVersion);
  std::fflush(stdout);
}

}  // namespace kelm::cli
