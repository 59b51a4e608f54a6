#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>
#include <type_traits>

#include "cmd/child_process.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

extern char** environ;

namespace kelm::cmd {

static_assert(std::is_same_v<ProcessId, pid_t>);

namespace {

using util::ErrnoText;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool SameFile(int fd, const char* path) {
  struct stat a {
  }, b{};
  return ::fstat(fd, &a) == 0 && ::stat(path, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// Both ends of a pipe, or the one end of a stream that is no pipe.
struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

bool MakePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read.Reset(fds[0]);
  p.write.Reset(fds[1]);
  return true;
}

// What the child reports through the status pipe when it cannot exec.
struct ChildFailure {
  char step;  // 'c': chdir, 'e': exec, 'd': dup2, 's': setsid
  int err;
};

[[noreturn]] void ChildFail(int status_fd, char step) {
  ChildFailure f{step, errno};
  ssize_t unused = ::write(status_fd, &f, sizeof f);
  (void)unused;
  ::_exit(127);
}

// Closes every descriptor from `from` on but keep (async-signal-safe, for
// the child between fork and exec). max_fd bounds the loop where the kernel
// has no close_range.
void CloseAllFrom(int from, int keep, int max_fd) {
  auto close_span = [max_fd](int first, int last) {
    if (first > last) return;
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) == 0) return;
    for (int fd = first; fd <= std::min(last, max_fd); ++fd) ::close(fd);
  };
  close_span(from, keep - 1);
  close_span(keep + 1, INT_MAX);
}

// write() on a pipe whose reader has gone, without SIGPIPE: the signal is
// held back in this thread for the call and taken out again if the write
// raised it, so the caller sees only EPIPE.
ssize_t WriteWithoutSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  ssize_t n = ::write(fd, data, len);
  int e = errno;
  if (n < 0 && e == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec none{};
    while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return n;
}

// One thread for the whole life of the process that makes the forks of
// children started with kill_with_process: their death signal is bound to
// the thread that forked them, and this one ends only when the program
// exits (its destructor runs among the static destructors), or with the
// process.
class Launcher {
 public:
  static Launcher& Instance() {
    static Launcher launcher;
    return launcher;
  }

  template <class F>
  auto Run(F&& job) -> decltype(job()) {
    std::packaged_task<decltype(job())()> task(std::forward<F>(job));
    auto done = task.get_future();
    {
      util::MutexLock lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.NotifyOne();
    return done.get();
  }

  ~Launcher() {
    {
      util::MutexLock lock(mu_);
      stop_ = true;
    }
    cv_.NotifyOne();
    thread_.join();
  }

 private:
  Launcher()
      : thread_([this] {
          // The thread is born in the namespace of whoever asked first; it
          // moves to the process's own, so that it keeps no other alive.
          util::UniqueFd own(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
          if (own && !SameFile(own.get(), "/proc/thread-self/ns/net")) {
            ::setns(own.get(), CLONE_NEWNET);
          }
          own.Reset();
          Loop();
        }) {}

  void Loop() KELM_EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    for (;;) {
      while (!stop_ && jobs_.empty()) cv_.Wait(mu_);
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      mu_.unlock();
      job();
      mu_.lock();
    }
  }

  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<std::function<void()>> jobs_ KELM_GUARDED_BY(mu_);
  bool stop_ KELM_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry names the current directory.
    std::string dir = end > start ? dirs.substr(start, end - start) : std::string(".");
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) {
      if (dir[0] != '/') {
        return util::Errorf(
            "exec: \"%s\": cannot run executable found relative to current directory", name);
      }
      return candidate;
    }
    start = end + 1;
  }
  return util::Errorf("exec: \"%s\": executable file not found in $PATH", name);
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const SpawnOptions& options) {
  if (!options.kill_with_process) return StartHere(options);
  // The launcher forks in the caller's network namespace, which belongs
  // to the calling thread.
  util::UniqueFd netns(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!netns) {
    return util::Errorf("fork/exec %s: network namespace: %s", options.name, ErrnoText(errno));
  }
  return Launcher::Instance().Run([&] { return StartHere(options, netns.get()); });
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::StartHere(const SpawnOptions& options,
                                                              int netns) {
  auto path = LookPath(options.name);
  if (!path) return path.error();

  // Everything the child needs is made before the fork: after it, the child
  // may only make async-signal-safe calls.
  std::vector<std::string> argv_store;
  argv_store.push_back(options.name);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A variable given in options.env replaces this process's own of that
  // name (lookups take the first of a name, so both must not be there).
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::set<std::string> overridden;
  for (const auto& e : options.env) overridden.insert(name_of(e));
  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    if (!overridden.count(name_of(*e))) env_store.emplace_back(*e);
  }
  env_store.insert(env_store.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The child's ends: in.read, out.write, err.write; status.write tells
  // why it could not exec.
  Pipe in, out, err, status;
  auto open_stream = [&](StdStream mode, Pipe& p, bool input) -> bool {
    if (mode == StdStream::kPipe) return MakePipe(p);
    if (mode == StdStream::kNull) {
      int fd = ::open("/dev/null", (input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return false;
      (input ? p.read : p.write).Reset(fd);
    }
    return true;
  };
  if (!open_stream(options.stdin_mode, in, true) || !open_stream(options.stdout_mode, out, false) ||
      !open_stream(options.stderr_mode, err, false) || !MakePipe(status)) {
    return util::Errorf("fork/exec %s: %s", *path, ErrnoText(errno));
  }

  const char* dir = options.dir.empty() ? nullptr : options.dir.c_str();
  const int max_fd = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  const char* exe = path->c_str();
  pid_t parent = ::getpid();
  // The thread enters the caller's network namespace for the fork only and
  // goes back at once, so that it keeps no namespace alive.
  util::UniqueFd own_netns;
  if (netns >= 0 && !SameFile(netns, "/proc/thread-self/ns/net")) {
    own_netns.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!own_netns || ::setns(netns, CLONE_NEWNET) != 0) {
      return util::Errorf("fork/exec %s: network namespace: %s", *path, ErrnoText(errno));
    }
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    if (own_netns) ::setns(own_netns.get(), CLONE_NEWNET);
    return util::Errorf("fork/exec %s: %s", *path, ErrnoText(e));
  }
  if (pid == 0) {
    // The child ends in execve or _exit: no owner's destructor runs here,
    // and the descriptors it does not take over close at the exec
    // (O_CLOEXEC).
    if (options.kill_with_parent || options.kill_with_process) {
      ::prctl(PR_SET_PDEATHSIG, options.death_signal);
      if (::getppid() != parent) ::_exit(127);
    }
    // The child starts with default signal handling and nothing blocked,
    // whatever this process has set up for itself.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int status_fd = status.write.get();
    if (options.own_session && ::setsid() < 0) ChildFail(status_fd, 's');
    if ((in.read && ::dup2(in.read.get(), 0) < 0) ||
        (out.write && ::dup2(out.write.get(), 1) < 0) ||
        (err.write && ::dup2(err.write.get(), 2) < 0)) {
      ChildFail(status_fd, 'd');
    }
    // Descriptors that others in this process opened without O_CLOEXEC
    // would otherwise reach the program; the status pipe closes at the exec.
    if (options.own_session) CloseAllFrom(3, status_fd, max_fd);
    if (dir && ::chdir(dir) != 0) ChildFail(status_fd, 'c');
    ::execve(exe, argv.data(), envp.data());
    ChildFail(status_fd, 'e');
  }

  if (own_netns) {
    ::setns(own_netns.get(), CLONE_NEWNET);
    own_netns.Reset();
  }
  // The child's ends go here, so that the status pipe ends with the exec.
  in.read.Reset();
  out.write.Reset();
  err.write.Reset();
  status.write.Reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(status.read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  status.read.Reset();

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->pid_ = pid;
  child->stdin_fd_ = std::move(in.write);
  child->stdout_fd_ = std::move(out.read);
  child->stderr_fd_ = std::move(err.read);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    child->Wait();
    child->ClosePipes();
    if (failure.step == 'c') {
      return util::Errorf("chdir %s: %s", options.dir, ErrnoText(failure.err));
    }
    return util::Errorf("fork/exec %s: %s", *path, ErrnoText(failure.err));
  }
  return child;
}

ChildProcess::~ChildProcess() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
  ClosePipes();
}

void ChildProcess::ClosePipes() {
  stdin_fd_.Reset();
  stdout_fd_.Reset();
  stderr_fd_.Reset();
}

void ChildProcess::ReadOutputs(std::string* out, std::string* err) {
  ReadOutputs([&](bool is_stderr, std::string_view chunk) {
    std::string* dst = is_stderr ? err : out;
    if (dst) dst->append(chunk);
  });
}

void ChildProcess::ReadOutputs(
    const std::function<void(bool is_stderr, std::string_view chunk)>& sink) {
  Pump(nullptr, sink);
}

void ChildProcess::Communicate(std::string_view input, std::string* out, std::string* err) {
  Pump(&input, [&](bool is_stderr, std::string_view chunk) {
    std::string* dst = is_stderr ? err : out;
    if (dst) dst->append(chunk);
  });
}

void ChildProcess::Pump(std::string_view* input,
                        const std::function<void(bool is_stderr, std::string_view chunk)>& sink) {
  if (input && stdin_fd_) {
    // Written only as far as the pipe takes it at once: the outputs must
    // be read meanwhile, or a child that writes before it reads all its
    // input would hold both ends up.
    int flags = ::fcntl(stdin_fd_.get(), F_GETFL);
    if (input->empty() || flags < 0 || ::fcntl(stdin_fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
      stdin_fd_.Reset();
    }
  }
  char buf[65536];
  for (;;) {
    pollfd fds[3];
    int n = 0;
    const bool writing = input && stdin_fd_;
    if (writing) fds[n++] = {stdin_fd_.get(), POLLOUT, 0};
    if (stdout_fd_) fds[n++] = {stdout_fd_.get(), POLLIN, 0};
    if (stderr_fd_) fds[n++] = {stderr_fd_.get(), POLLIN, 0};
    if (n == 0) return;
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (writing && i == 0) {
        ssize_t put = WriteWithoutSigpipe(fds[i].fd, input->data(), input->size());
        if (put > 0) input->remove_prefix(static_cast<size_t>(put));
        if (input->empty() || (put < 0 && errno != EINTR && errno != EAGAIN)) stdin_fd_.Reset();
        continue;
      }
      bool is_out = fds[i].fd == stdout_fd_.get();
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        (is_out ? stdout_fd_ : stderr_fd_).Reset();
        continue;
      }
      sink(!is_out, std::string_view(buf, static_cast<size_t>(got)));
    }
  }
}

int ChildProcess::Wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      st = -1;
      break;
    }
  }
  status_ = st;
  return st;
}

ExitOutcome ChildProcess::WaitOutcome() {
  int st = Wait();
  ExitOutcome out;
  if (WIFEXITED(st)) {
    out.exited = true;
    out.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    out.signal = WTERMSIG(st);
  }
  return out;
}

std::optional<int> ChildProcess::TryWait() {
  if (status_) return status_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = st;
  return status_;
}

void ChildProcess::Signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

int ChildProcess::Stop(int grace_ms) {
  if (status_) return *status_;
  Signal(SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto st = TryWait()) return *st;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Signal(SIGKILL);
  return Wait();
}

}  // namespace kelm::cmd
