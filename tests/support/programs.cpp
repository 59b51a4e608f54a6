/*
 * Finds this build's programs by compile-time paths and runs them to their end, gathering stdout,
 * stderr and the exit status into a ProgramRun.
 */
#include "tests/support/programs.h"

#include <sys/wait.h>

namespace kelm::testsupport {

std::string KelmBinary() { return KELM_BINARY; }
std::string DevServerBinary() { return KELM_DEVSERVER_BINARY; }

ProgramRun RunKelm(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::optional<std::string>& input) {
  cmd::SpawnOptions options;
  options.name = KelmBinary();
  options.args = args;
  options.env = env;
  options.kill_with_process = true;
  if (input) options.stdin_mode = cmd::StdStream::kPipe;
  return RunToEnd(cmd::ChildProcess::Start(options), input);
}

ProgramRun RunToEnd(Result<std::unique_ptr<cmd::ChildProcess>> child,
                    const std::optional<std::string>& input) {
  ProgramRun run;
  if (!child) {
    run.err = child.error().Message();
    return run;
  }
  (*child)->Communicate(input.value_or(""), &run.out, &run.err);
  int status = (*child)->Wait();
  // A death by signal leaves status at -1.
  if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  return run;
}

}  // namespace kelm::testsupport
