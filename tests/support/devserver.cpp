/*
 * Runs the development server as a child, optionally inside a network namespace, with a fresh PKI
 * in its own temporary folder. It talks to the server over stdin and stdout one line at a time.
 * ReadLine keeps partial output in pending_ across calls, and Stop reaps the child once and keeps
 * its status.
 */
#include "tests/support/devserver.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "tests/net/netns.h"
#include "tests/support/loopback.h"
#include "tests/support/programs.h"
#include "util/format.h"

namespace kelm::testsupport {
namespace {

// How long Start waits for "ready" and Control waits for an answer, in milliseconds.
constexpr int kStartTimeoutMs = 20000;
constexpr int kControlTimeoutMs = 10000;

}  // namespace

Result<std::unique_ptr<DevServer>> DevServer::Start(const DevServerOptions& options) {
  Error last;
  // An address that another program happens to hold: try the next one.
  const int attempts = options.address.empty() ? 2 : 1;
  // With no fixed address, attempt 0 uses LoopbackIp(0) and attempt 1 uses LoopbackIp(1); a given
  // address gets one try. Each attempt makes its own folder and PKI.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::unique_ptr<DevServer> s(new DevServer());
    s->dir_ = std::make_unique<TempDir>();
    s->address_ = options.address.empty() ? LoopbackIp(attempt) : options.address;
    auto pki = MakeServerPki(s->dir_->path(), s->address_, options.dns_names);
    if (!pki) return pki.error();
    s->pki_ = *pki;

    cmd::SpawnOptions spawn;
    spawn.name = DevServerBinary();
    spawn.args = {"--address",      s->address_,
                  "--cert",         pki->server_cert,
                  "--key",          pki->server_key,
                  "--sync-timeout", std::to_string(options.sync_timeout_seconds)};
    if (!options.signal_address.empty()) {
      spawn.args.push_back("--signal");
      spawn.args.push_back(options.signal_address);
    }
    for (const auto& k : options.setup_keys) {
      spawn.args.push_back("--setup-key");
      spawn.args.push_back(k);
    }
    spawn.stdin_mode = cmd::StdStream::kPipe;
    spawn.stdout_mode = cmd::StdStream::kPipe;
    spawn.stderr_mode = options.quiet ? cmd::StdStream::kNull : cmd::StdStream::kInherit;
    spawn.kill_with_process = true;
    auto child = options.netns ? options.netns->Start(spawn) : cmd::ChildProcess::Start(spawn);
    if (!child) return child.error();
    s->child_ = std::move(*child);

    auto line = s->ReadLine(kStartTimeoutMs);
    if (line.ok() && *line == "ready") return s;
    // A line other than "ready", or a read error, is kept in last and reported only if every
    // attempt fails.
    last = line.ok() ? util::Errorf("devserver said %s", *line) : line.error();
  }
  return util::Errorf("devserver did not start: %w", last);
}

DevServer::~DevServer() {
  if (child_) Stop();
}

Result<std::string> DevServer::ReadLine(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return NewError("devserver did not answer in time");
    pollfd fd{child_->stdout_fd().get(), POLLIN, 0};
    // A poll timeout or failure loops back to the deadline check, which then reports the time-out.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(child_->stdout_fd().get(), buf, sizeof buf);
    // A read of zero bytes means the server has closed its output.
    if (n <= 0) return NewError("devserver ended");
    pending_.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> DevServer::Control(const std::string& line) {
  std::string text = line + "\n";
  // A short or failed write counts as closed input. The answer is the next whole line of output.
  if (write(child_->stdin_fd().get(), text.data(), text.size()) !=
      static_cast<ssize_t>(text.size())) {
    return NewError("devserver control input is closed");
  }
  return ReadLine(kControlTimeoutMs);
}

Result<std::string> DevServer::ControlOk(const std::string& line) {
  auto answer = Control(line);
  if (!answer) return answer.error();
  if (*answer == "ok") return std::string();
  // rfind at 0 is a prefix test: "ok 42" gives "42", while "okay" falls through to the error.
  if (answer->rfind("ok ", 0) == 0) return answer->substr(3);
  return util::Errorf("devserver: %s: %s", line, *answer);
}

int DevServer::Stop() {
  // A negative status means the child is not yet reaped, so a later Stop, or the destructor,
  // returns the kept value. A death by signal maps to 128 plus the signal, so SIGTERM (15) gives
  // 143.
  if (exit_status_ < 0) {
    int status = child_->Stop(10000);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return exit_status_;
}

}  // namespace kelm::testsupport
