// kelm: registers this machine with the management service and runs the
// mesh client in the foreground or as a service.
#include <cstdio>
#include <string>
#include <vector>

#include "client/cmd/execute.h"
#include "client/cmd/secret_args.h"
#include "util/local_time.h"
#include "util/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The parser reads the copy; what ps shows no longer holds the keys.
  kelm::cli::HideSecretArguments(argc, argv);
  kelm::Error err = kelm::cli::Execute(args);
  if (err) {
    std::string stamp =
        kelm::util::FormatLocalTime(kelm::util::LocalTimeNow(), "%Y/%m/%d %H:%M:%S");
    std::fprintf(stderr, "%s %s\n", stamp.c_str(), err.Message().c_str());
  }
  kelm::log::Shutdown();
  return err ? 1 : 0;
}
