/*
 * Runs the control loop: a signalfd for the stop signals and standard input are polled together,
 * input bytes are gathered into lines, each line goes to handle and every non-empty answer is
 * written back with a line end.
 */
#include "tools/devserver/stdin_loop.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kelm::devserver {

void RunControlLoop(const sigset_t& stop_signals,
                    const std::function<std::string(const std::string&)>& handle) {
  int sfd = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  if (sfd < 0) return;
  bool stdin_open = true;
  std::string pending;
  for (;;) {
    // Once standard input has ended its slot gets fd -1, which poll skips, so the loop then waits
    // for a stop signal alone.
    pollfd fds[2] = {{sfd, POLLIN, 0}, {stdin_open ? 0 : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop signal ends the loop even when input is ready at the same time.
    if (fds[0].revents != 0) break;
    if (fds[1].revents == 0) continue;
    char buf[4096];
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) {
      stdin_open = false;
      continue;
    }
    // Only the new bytes can end a line: a long one (a large test answer)
    // is not searched again at every read.
    size_t from = pending.size();
    pending.append(buf, static_cast<size_t>(n));
    // After a line is cut off, what remains holds only bytes of this read, so later searches start
    // at 0.
    for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = 0) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string answer = handle(line);
      if (!answer.empty()) {
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      }
    }
  }
  close(sfd);
}

}  // namespace kelm::devserver
