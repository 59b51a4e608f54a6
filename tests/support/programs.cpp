#include "tests/support/programs.h"

#include <sys/wait.h>

namespace kelm::testsupport {

std::string KelmBinary() { return KELM_BINARY; }
std::string DevServerBinary() { return KELM_DEVSERVER_BINARY; }

ProgramRun RunKelm(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  cmd::SpawnOptions options;
  options.name = KelmBinary();
  options.args = args;
  options.env = env;
  options.kill_with_process = true;
  return RunToEnd(cmd::ChildProcess::Start(options));
}

ProgramRun RunToEnd(Result<std::unique_ptr<cmd::ChildProcess>> child) {
  ProgramRun run;
  if (!child) {
    run.err = child.error().Message();
    return run;
  }
  (*child)->ReadOutputs(&run.out, &run.err);
  int status = (*child)->Wait();
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace kelm::testsupport
