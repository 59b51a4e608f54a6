/*
 * Forks a child that leads its own session, with a fresh pseudo-terminal in raw mode as its
 * controlling terminal, and runs a job there. The child sends back the job's result and any input
 * that reached the terminal meanwhile. The parent reads the pipe until the child's end closes,
 * reaps the child, and splits the message by the length prefix the child wrote. WriteAll and
 * ReadAll retry on EINTR and stop at end of file or on another error.
 */
#include "tests/support/terminal.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "util/errno_text.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace kelm::testsupport {
namespace {

void WriteAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// In the child: the session, the terminal, the job; the result and the
// typed input go back through out as "<length of result>\n<result><typed>".
[[noreturn]] void AtTerminal(int terminal, int out, const std::function<std::string()>& job) {
  // _exit in the child skips exit handlers and the destructors of state copied from the parent,
  // and status 3 makes the parent return an error.
  if (::setsid() < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(3);
  termios raw{};
  if (::tcgetattr(terminal, &raw) != 0) ::_exit(3);
  ::cfmakeraw(&raw);
  if (::tcsetattr(terminal, TCSANOW, &raw) != 0) ::_exit(3);
  std::string result = job();
  // Whatever was pushed into the input queue is there to read at once.
  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
  std::string typed;
  char buf[256];
  // The descriptor is non-blocking, so once the queue is empty read fails with EAGAIN and the loop
  // ends instead of waiting for more input.
  for (ssize_t n; (n = ::read(terminal, buf, sizeof buf)) > 0;) {
    typed.append(buf, static_cast<size_t>(n));
  }
  WriteAll(out, std::to_string(result.size()) + "\n" + result + typed);
  ::_exit(0);
}

}  // namespace

std::string TtyProbeBinary() { return KELM_TTY_PROBE_BINARY; }

Result<TerminalRun> RunAtTerminal(const std::function<std::string()>& job) {
  int master_fd = -1, slave_fd = -1;
  if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, nullptr) != 0) {
    return util::Errorf("openpty: %s", util::ErrnoText(errno));
  }
  util::UniqueFd master(master_fd), terminal(slave_fd);
  // openpty's descriptors are inherited across exec: the terminal stays so.
  ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::Errorf("pipe: %s", util::ErrnoText(errno));
  util::UniqueFd from_child(fds[0]), to_parent(fds[1]);
  pid_t pid = ::fork();
  if (pid < 0) return util::Errorf("fork: %s", util::ErrnoText(errno));
  if (pid == 0) AtTerminal(terminal.get(), to_parent.get(), job);
  // The parent drops its own copies of the pipe's write end and of the terminal, so ReadAll sees
  // end of file once the child exits.
  to_parent.Reset();
  terminal.Reset();
  std::string got = ReadAll(from_child.get());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Errorf("the process at the terminal ended with wait status %d", status);
  }
  size_t eol = got.find('\n');
  if (eol == std::string::npos) return NewError("the process at the terminal gave no result");
  // For example, "5", a line end, then "hello#" gives result "hello" and typed "#".
  size_t length = std::stoul(got.substr(0, eol));
  return TerminalRun{got.substr(eol + 1, length), got.substr(eol + 1 + length)};
}

}  // namespace kelm::testsupport
