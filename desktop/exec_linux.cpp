/*
 * Runs a program as a child with standard output piped, standard error on the null device and
 * standard input piped only when input is given, then turns its wait status into the page's
 * answer: the output on exit 0, otherwise a short text. As root, the program is first checked and
 * replaced by its resolved path.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

#include "cmd/child_process.h"
#include "cmd/trusted_program.h"
#include "desktop/detail/exec.h"
#include "util/format.h"

namespace kelm::desktop {

std::string run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& input) {
  cmd::SpawnOptions options;
  options.name = program;
  if (::geteuid() == 0) {
    // Run as root, the child is root: only a file that root alone can
    // change is run, by its resolved path.
    auto checked = cmd::RootControlledProgram(program);
    if (!checked) return checked.error().Message();
    options.name = *checked;
  }
  options.args = args;
  options.stdin_mode = input ? cmd::StdStream::kPipe : cmd::StdStream::kNull;
  options.stdout_mode = cmd::StdStream::kPipe;
  options.stderr_mode = cmd::StdStream::kNull;
  auto child = cmd::ChildProcess::Start(options);
  if (!child) return child.error().Message();

  std::string out;
  (*child)->Communicate(input.value_or(""), &out, nullptr);
  int status = (*child)->Wait();
  // Exit 3 gives "exit status 3"; a kill signal gives strsignal's text with its first letter
  // lowered, such as "signal: killed"; any other status is printed raw.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return out;
    return util::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string name = ::strsignal(WTERMSIG(status));
    if (!name.empty())
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return util::Sprintf("wait status %d", status);
}

}  // namespace kelm::desktop
