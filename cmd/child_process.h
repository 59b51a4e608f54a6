// A child process with one owner.
//
// ChildProcess::Start runs a program with its arguments as a list (never
// through a shell). The owner reads the child's pipes, waits for it, or
// ends it; a ChildProcess that goes while its child still runs kills the
// child and reaps it, so no child outlives its owner unreaped.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "util/unique_fd.h"

namespace kelm::cmd {

// The system's id of a process.
using ProcessId = int;

// How a child ended: it exited with a code, or a signal killed it.
struct ExitOutcome {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when killed by a signal

  bool Success() const { return exited && code == 0; }
};

enum class StdStream {
  kNull,     // the null device
  kPipe,     // a pipe that the owner reads (output) or writes (input)
  kInherit,  // this process's own stream
};

struct SpawnOptions {
  // The program; a name without a slash is looked up along PATH.
  std::string name;
  std::vector<std::string> args;
  // The working directory; empty means this process's own.
  std::string dir;
  StdStream stdin_mode = StdStream::kNull;
  StdStream stdout_mode = StdStream::kPipe;
  StdStream stderr_mode = StdStream::kPipe;
  // Variables set in the child's environment, as NAME=VALUE, on top of
  // this process's own; each replaces this process's variable of its name.
  std::vector<std::string> env;
  // The child gets death_signal when the thread that started it ends.
  // Beware: that is the calling thread, not the process, so a child
  // started from a short-lived thread dies with that thread.
  bool kill_with_parent = false;
  // The child gets death_signal when this process ends, however it ends
  // (also on a crash), and not before: the fork is made by one
  // process-wide launcher thread that lives until the program exits. The
  // child still starts in the calling thread's network namespace.
  bool kill_with_process = false;
  int death_signal = SIGKILL;
  // The child starts in a session of its own, without a controlling
  // terminal, and holds none of this process's descriptors but the three
  // standard streams that these options give it. For every child that runs
  // as another user: it must not reach this process's terminal (to push
  // input into it) or anything this process has open.
  bool own_session = false;
};

class ChildProcess {
 public:
  // Starts the program. Errors: the program is not found, cannot be
  // executed, or the working directory does not exist.
  static Result<std::unique_ptr<ChildProcess>> Start(const SpawnOptions& options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  ProcessId pid() const { return pid_; }

  // The owner's ends of the pipes, empty for a stream that is not a pipe.
  // The child owns them.
  const util::UniqueFd& stdin_fd() const { return stdin_fd_; }
  const util::UniqueFd& stdout_fd() const { return stdout_fd_; }
  const util::UniqueFd& stderr_fd() const { return stderr_fd_; }

  // Reads the output pipes to their ends, both at once so that neither can
  // hold the child up, into the given strings (either may be null).
  void ReadOutputs(std::string* out, std::string* err);
  // The same, handing each chunk as it comes to sink with the stream it
  // came from (is_stderr: standard error, else standard output).
  void ReadOutputs(const std::function<void(bool is_stderr, std::string_view chunk)>& sink);
  // Writes input into the standard input pipe, and closes it then, while it
  // reads the output pipes to their ends as ReadOutputs does. A child that
  // ends or closes its input early only cuts the input short; one whose
  // input is no pipe gets nothing.
  void Communicate(std::string_view input, std::string* out, std::string* err);

  // Waits for the child to end; the system's raw wait status (for the
  // platform layers and their tests). Waiting again gives the same status.
  int Wait();
  // The same wait, decoded.
  ExitOutcome WaitOutcome();
  // The wait status if the child has ended, without waiting.
  std::optional<int> TryWait();

  // Sends a signal unless the child has been reaped.
  void Signal(int sig);
  // SIGTERM, up to grace for the end, then SIGKILL; the wait status.
  int Stop(int grace_ms = 2000);

 private:
  ChildProcess() = default;
  // Forks in the calling thread; with netns >= 0, inside that network
  // namespace.
  static Result<std::unique_ptr<ChildProcess>> StartHere(const SpawnOptions& options,
                                                         int netns = -1);
  void ClosePipes();
  // The loop of ReadOutputs and Communicate; input is null when nothing is
  // written.
  void Pump(std::string_view* input,
            const std::function<void(bool is_stderr, std::string_view chunk)>& sink);

  ProcessId pid_ = -1;
  std::optional<int> status_;
  util::UniqueFd stdin_fd_;
  util::UniqueFd stdout_fd_;
  util::UniqueFd stderr_fd_;
};

// Looks a program name up along PATH the way Start does: a name with a
// slash is used as it is. A program that would be found only through a
// relative entry of PATH (an empty one or ".") is refused: nothing runs
// from the current directory unless the caller names it there.
Result<std::string> LookPath(const std::string& name);

}  // namespace kelm::cmd
