/*
 * Runs a copy of the poller as an unprivileged user under setpriv and turns its "found N PID" and
 * "rounds R" lines into a set of seen indices and a round count. Start proves that the poller can
 * see a root process's arguments before it returns. Seen and Stop both drain output through
 * ReadLines, which keeps partial lines in pending_ between calls.
 */
#include "tests/support/cmdline_watch.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "util/format.h"
#include "util/rand.h"

namespace kelm::testsupport {

using namespace std::chrono_literals;

Result<std::unique_ptr<CmdlineWatch>> CmdlineWatch::Start(const std::vector<std::string>& texts) {
  auto setpriv = cmd::LookPath("setpriv");
  if (!setpriv) return setpriv.error();
  std::unique_ptr<CmdlineWatch> w(new CmdlineWatch());
  // nobody runs it: a copy where nobody may reach it.
  ::chmod(w->dir_.path().c_str(), 0755);
  const std::string poller = w->dir_.Path("poller");
  std::error_code ec;
  std::filesystem::copy_file(KELM_CMDLINE_POLLER_BINARY, poller, ec);
  if (ec) return util::Errorf("copy the poller: %s", ec.message());

  // The random control text goes after the caller's texts, at index texts.size(), so finding it
  // shows the poller reads root's arguments.
  const std::string control = util::Sprintf("kelm-watch-control-%d", util::RandInt63n(INT64_MAX));
  std::string watched;
  for (const auto& t : texts) watched += t + "\n";
  watched += control;
  cmd::SpawnOptions options;
  options.name = *setpriv;
  // setpriv switches to user and group 65534 and drops supplementary groups before it runs the
  // poller.
  options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", poller};
  options.env = {"KELM_WATCH=" + watched};
  options.stderr_mode = cmd::StdStream::kNull;
  auto child = cmd::ChildProcess::Start(options);
  if (!child) return child.error();
  w->poller_ = std::move(*child);

  // A process of root's with the control text in its arguments.
  cmd::SpawnOptions holder;
  holder.name = "sh";
  // The control text is sh's $0, so it sits in the holder's arguments while sh only runs sleep.
  holder.args = {"-c", "sleep 30", control};
  holder.stdout_mode = cmd::StdStream::kNull;
  holder.stderr_mode = cmd::StdStream::kNull;
  auto held = cmd::ChildProcess::Start(holder);
  if (!held) return held.error();
  // With two texts, the control text is index 2.
  if (!w->Seen(texts.size(), 10s)) {
    return NewError("the poller did not see the arguments of a process of root's");
  }
  return w;
}

CmdlineWatch::~CmdlineWatch() {
  if (poller_) Stop();
}

bool CmdlineWatch::Seen(size_t i, std::chrono::milliseconds wait) {
  const long index = static_cast<long>(i);
  // New output is read only while the index is unseen and the poller still runs; after Stop, the
  // answer comes from what was recorded.
  if (seen_.count(index) == 0 && poller_) ReadLines(wait, index);
  return seen_.count(index) > 0;
}

bool CmdlineWatch::ReadLines(std::chrono::milliseconds wait, long i) {
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    for (size_t eol; (eol = pending_.find('\n')) != std::string::npos;) {
      std::string line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      long index = -1, number = -1;
      if (std::sscanf(line.c_str(), "found %ld %ld", &index, &number) == 2) seen_.insert(index);
      if (std::sscanf(line.c_str(), "rounds %ld", &number) == 1) rounds_ = number;
    }
    if (seen_.count(i) > 0) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{poller_->stdout_fd().get(), POLLIN, 0};
    // A negative remaining time is clamped to 0 so poll returns at once; a timeout returns true
    // (output not ended), while a missing pipe returns false.
    if (p.fd < 0 || ::poll(&p, 1, static_cast<int>(std::max(left.count(), 0L))) <= 0) {
      return p.fd >= 0;
    }
    char buf[4096];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

long CmdlineWatch::Stop() {
  // After the first Stop, later calls only return the kept count.
  if (!poller_) return rounds_;
  // SIGTERM reaches the poller itself: setpriv has become it.
  poller_->Signal(SIGTERM);
  ReadLines(5s, -1);  // to the end of its output: its count comes last
  poller_->Stop();
  poller_.reset();
  return rounds_;
}

}  // namespace kelm::testsupport
