// The adapter on Linux: a user-space WireGuard device run by a wireguard-go
// child that the adapter object owns. The device (a tun interface) and its
// control socket live as long as that child; Close ends and reaps it.
//
// The child is started with kill_with_process: should this process die
// without closing the adapter, wireguard-go gets SIGTERM and takes its
// device and socket away. The fork happens on cmd's process-wide launcher
// thread, because a death signal bound to the creating thread would end a
// device made from a short-lived thread (a connection worker, a test
// thread) as soon as that thread returns.
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "cmd/child_process.h"
#include "iface/detail/adapter.h"
#include "iface/detail/netlink_linux.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/local_time.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"
#include "util/unique_fd.h"

namespace kelm::iface {
namespace {

constexpr const char* kSocketDir = "/var/run/wireguard";
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr int kStopGraceMs = 5000;

std::string SocketPath(const std::string& name) {
  return std::string(kSocketDir) + "/" + name + ".sock";
}

// Connects to a unix socket; the descriptor, or none with errno set.
util::UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    fd.Reset();
    errno = e;
  }
  return fd;
}

// Whether the control socket answers and is served by process pid (and
// not by some other device of the same name).
bool ServedBy(const std::string& path, pid_t pid) {
  util::UniqueFd fd = ConnectUnix(path);
  if (!fd) return false;
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid == pid;
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return util::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return util::Sprintf("signal %d", WTERMSIG(status));
  return "ended";
}

// "2006/01/02 15:04:05 " in local time.
std::string TimePrefix() {
  return util::FormatLocalTime(util::LocalTimeNow(), "%Y/%m/%d %H:%M:%S ");
}

class UserspaceAdapter : public Adapter {
 public:
  UserspaceAdapter(std::string name, std::string guid)
      : name_(std::move(name)), guid_(std::move(guid)) {}
  ~UserspaceAdapter() override { IgnoreError(Close(), "the adapter's close never fails"); }

  Error Start() {
    cmd::SpawnOptions options;
    options.name = "wireguard-go";
    options.args = {"-f", name_};
    options.kill_with_process = true;
    // SIGTERM lets wireguard-go remove its device and socket.
    options.death_signal = SIGTERM;
    auto child = cmd::ChildProcess::Start(options);
    if (!child) return child.error();
    child_ = std::move(*child);
    forwarder_ = std::thread([this] { Forward(); });

    const std::string path = SocketPath(name_);
    auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    for (;;) {
      if (auto status = child_->TryWait()) {
        forwarder_.join();
        util::MutexLock lock(out_mu_);
        return util::Errorf("wireguard-go %s ended during start (%s)%s", name_, StatusText(*status),
                            last_line_.empty() ? std::string() : ": " + last_line_);
      }
      if (ServedBy(path, child_->pid())) return Error();
      if (std::chrono::steady_clock::now() > deadline) {
        IgnoreError(Close(), "the adapter's close never fails");
        return util::Errorf("wireguard-go %s: no answer on %s within %d s", name_, path,
                            static_cast<int>(kStartTimeout.count()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Error Close() override {
    if (!child_) return Error();
    child_->Stop(kStopGraceMs);
    if (forwarder_.joinable()) forwarder_.join();
    child_.reset();
    RemoveStaleSocket();
    return Error();
  }

  Result<uint64_t> LUID() const override {
    unsigned index = if_nametoindex(name_.c_str());
    if (index == 0) return util::Errorf("interface %s: %s", name_, util::ErrnoText(errno));
    return static_cast<uint64_t>(index);
  }

  Error SetUp() override {
    auto luid = LUID();
    if (!luid) return luid.error();
    return SetLinkUp(static_cast<int>(*luid));
  }

  std::string GUID() const override { return guid_; }

 private:
  // Writes the child's output to standard error, a line at a time with the
  // date and time in front, until the child's pipes close.
  void Forward() {
    std::string pending[2];
    auto emit = [&](std::string_view line) {
      std::string text = TimePrefix();
      text.append(line).append("\n");
      ssize_t unused = ::write(STDERR_FILENO, text.data(), text.size());
      (void)unused;
      if (!line.empty()) {
        util::MutexLock lock(out_mu_);
        last_line_ = std::string(line);
      }
    };
    child_->ReadOutputs([&](bool is_stderr, std::string_view chunk) {
      std::string& buf = pending[is_stderr ? 1 : 0];
      buf.append(chunk);
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        emit(std::string_view(buf).substr(0, nl));
        buf.erase(0, nl + 1);
      }
    });
    for (auto& rest : pending) {
      if (!rest.empty()) emit(rest);
    }
  }

  // A device that was killed leaves its socket file; the name is ours, so
  // the file goes unless something answers on it again.
  void RemoveStaleSocket() {
    const std::string path = SocketPath(name_);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
    // Something answers: the name is in use again.
    if (ConnectUnix(path)) return;
    if (errno == ECONNREFUSED) ::unlink(path.c_str());
  }

  std::string name_;
  std::string guid_;
  std::unique_ptr<cmd::ChildProcess> child_;
  std::thread forwarder_;
  util::Mutex out_mu_;
  std::string last_line_ KELM_GUARDED_BY(out_mu_);
};

}  // namespace

Result<std::unique_ptr<Adapter>> CreateAdapter(const std::string& name,
                                               const std::string& /*tunnelType*/,
                                               const std::string& guid) {
  auto adapter = std::make_unique<UserspaceAdapter>(name, guid);
  if (auto err = adapter->Start()) return err;
  return std::unique_ptr<Adapter>(std::move(adapter));
}

}  // namespace kelm::iface
