#include <sys/wait.h>

#include <cctype>
#include <cstring>

#include "cmd/child_process.h"
#include "desktop/exec.h"
#include "util/format.h"

namespace kelm::desktop {

std::string run(const std::string& program, const std::vector<std::string>& args) {
  cmd::SpawnOptions options;
  options.name = program;
  options.args = args;
  options.stdin_mode = cmd::StdStream::kNull;
  options.stdout_mode = cmd::StdStream::kPipe;
  options.stderr_mode = cmd::StdStream::kNull;
  auto child = cmd::ChildProcess::Start(options);
  if (!child) return child.error().Message();

  std::string out;
  (*child)->ReadOutputs(&out, nullptr);
  int status = (*child)->Wait();
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return out;
    return util::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return util::Sprintf("wait status %d", status);
}

}  // namespace kelm::desktop
