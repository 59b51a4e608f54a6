/*
 * Makes and uses nameless network namespaces for the system tests. Create lets a short thread
 * unshare, open its own namespace file and bring lo up; the open descriptor then keeps the
 * namespace alive after that thread ends. Run moves a fresh thread into the namespace with setns
 * and joins it, and Exec and Start are built on Run, so the caller's thread never changes
 * namespace. Path, Processes and AddVethPair name the namespace through that same descriptor.
 * SystemTestBlocker checks once whether any of this can work here.
 */
#include "tests/net/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "util/errno_text.h"
#include "util/format.h"

namespace kelm::testnet {
namespace {

// lo starts down in a new namespace; its flags are read and written back with IFF_UP added, so the
// other flags are kept.
Error BringUpLoopback() {
  util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return util::Errorf("socket: %s", util::ErrnoText(errno));
  ifreq req{};
  // req is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays NUL-terminated.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  Error err;
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) {
    err = util::Errorf("read flags of lo: %s", util::ErrnoText(errno));
  } else {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd.get(), SIOCSIFFLAGS, &req) != 0) {
      err = util::Errorf("bring lo up: %s", util::ErrnoText(errno));
    }
  }
  return err;
}

std::string Describe(const std::vector<std::string>& argv, const cmd::ExecResult& r) {
  std::string line;
  // Joins argv with single spaces for error text such as "ip link add ...: <stderr>".
  for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
  return line + ": " + r.Stderr;
}

std::string ReadSmallFile(const std::string& path) {
  std::string text;
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return text;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

std::string SystemTestBlocker() {
  static std::once_flag once;
  static std::string why;
  // Checked once per process and cached; the probe namespace made by Create is released as soon as
  // its result goes out of scope.
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      why = "system test skipped: it needs root (network namespaces and tun devices)";
    } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
      why = "system test skipped: /dev/net/tun is missing";
    } else if (auto ns = NetNs::Create(); !ns) {
      why = "system test skipped: cannot make a network namespace: " + ns.error().Message();
    }
  });
  return why;
}

std::string UniqueName(std::string_view tag) {
  // "kt" (2) plus a pid of at most 7 digits plus at most 4 tag characters is at most 13
  // characters, for example pid 12345 and tag "wg0" give "kt12345wg0".
  return "kt" + std::to_string(::getpid()) + std::string(tag.substr(0, 4));
}

Result<std::unique_ptr<NetNs>> NetNs::Create() {
  util::UniqueFd fd;
  Error err;
  // Only this short thread moves into the new namespace; the descriptor
  // keeps the namespace once the thread is gone.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      err = util::Errorf("unshare: %s", util::ErrnoText(errno));
      return;
    }
    // thread-self names this thread's namespace; /proc/self would name the main thread's, which
    // did not move.
    fd.Reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    if (!fd) {
      err = util::Errorf("open namespace: %s", util::ErrnoText(errno));
      return;
    }
    // lo must be brought up here, while the thread is still inside the new namespace.
    err = BringUpLoopback();
  }).join();
  // On error, fd closes as it goes out of scope and the half-made namespace goes with it.
  if (err) return err;
  return std::unique_ptr<NetNs>(new NetNs(std::move(fd)));
}

NetNs::~NetNs() = default;

// Unlike Create, this moves the calling thread itself and keeps no descriptor.
Error EnterNewNetNs() {
  if (::unshare(CLONE_NEWNET) != 0) return util::Errorf("unshare: %s", util::ErrnoText(errno));
  return BringUpLoopback();
}

Error NetNs::Run(const std::function<void()>& fn) const {
  Error err;
  std::thread([&] {
    // fn runs only if setns succeeds; Run reports setns failures only, and fn must report its own
    // errors.
    if (::setns(fd_.get(), CLONE_NEWNET) != 0) {
      err = util::Errorf("setns: %s", util::ErrnoText(errno));
      return;
    }
    fn();
  }).join();
  return err;
}

std::pair<cmd::ExecResult, Error> NetNs::Exec(const std::vector<std::string>& argv) const {
  std::pair<cmd::ExecResult, Error> out;
  // argv[0] is the program and the rest are its arguments; an empty argv runs a program with an
  // empty name.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // The command is started from the namespace thread, so it runs inside; a failure to enter
  // replaces Exec's own error.
  if (auto err = Run([&] { out = cmd::Exec({argv.empty() ? "" : argv[0], args, "", false}); })) {
    out.second = err;
  }
  return out;
}

Result<std::unique_ptr<cmd::ChildProcess>> NetNs::Start(cmd::SpawnOptions options) const {
  // Forced on, so that every child started here dies with the test process.
  options.kill_with_process = true;
  Result<std::unique_ptr<cmd::ChildProcess>> out = NewError("not started");
  if (auto err = Run([&] { out = cmd::ChildProcess::Start(options); })) return err;
  return out;
}

std::string NetNs::Path() const {
  // A /proc/PID/fd path lets another program such as ip open the namespace through this
  // descriptor; it works only while fd_ is open and this process lives.
  return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_.get());
}

Error AddVethPair(const NetNs& a, const std::string& name_a, const std::string& addr_a,
                  const NetNs& b, const std::string& name_b, const std::string& addr_b) {
  // A command that exits nonzero becomes an error carrying the command line and its stderr.
  auto run = [](const NetNs& ns, const std::vector<std::string>& argv) -> Error {
    auto [res, err] = ns.Exec(argv);
    if (err) return err;
    if (res.ExitCode != 0) return NewError(Describe(argv, res));
    return Error();
  };
  // The pair is made in a, and the peer end is moved straight into b by b's path.
  if (auto err = run(a, {"ip", "link", "add", name_a, "type", "veth", "peer", "name", name_b,
                         "netns", b.Path()})) {
    return err;
  }
  for (auto [ns, name, addr] : {std::tuple{&a, name_a, addr_a}, std::tuple{&b, name_b, addr_b}}) {
    if (!addr.empty()) {
      if (auto err = run(*ns, {"ip", "addr", "add", addr, "dev", name})) return err;
    }
    if (auto err = run(*ns, {"ip", "link", "set", name, "up"})) return err;
  }
  return Error();
}

std::vector<std::string> WithPrivateWireguardDir(const std::vector<std::string>& argv,
                                                 const std::string& etc_dir) {
  // The folder comes in as $0, never as part of the script.
  std::vector<std::string> out = {
      "unshare",
      "--mount",
      "--propagation",
      "private",
      "sh",
      "-c",
      "mkdir -p /var/run/wireguard && mount -t tmpfs -o mode=0755 kelm-wireguard "
      "/var/run/wireguard || exit 1; "
      "if [ -n \"$0\" ]; then for f in \"$0\"/*; do "
      "mount --bind \"$f\" \"/etc/${f##*/}\" || exit 1; done; fi; "
      "exec \"$@\"",
      etc_dir};
  // argv follows etc_dir, so inside sh -c etc_dir is $0 and argv is "$@", which exec runs in place
  // of the shell; with etc_dir "/tmp/x", /tmp/x/hosts is bound over /etc/hosts.
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::vector<pid_t> NetNs::Processes() const {
  std::vector<pid_t> out;
  struct stat own {};
  // The namespace is identified by the descriptor's inode, and each process's ns/net link reads
  // "net:[INODE]".
  if (::fstat(fd_.get(), &own) != 0) return out;
  const std::string link = "net:[" + std::to_string(own.st_ino) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char target[64] = {};
    std::string path = std::string("/proc/") + e->d_name + "/ns/net";
    // readlink writes no NUL, so the buffer is zeroed and one byte is left free; processes whose
    // link cannot be read are skipped.
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && link == target) {
      out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
    }
  }
  ::closedir(proc);
  return out;
}

std::vector<pid_t> LiveChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string text = ReadSmallFile(std::string("/proc/") + e->d_name + "/stat");
    // pid (comm) state ppid ...: comm may hold blanks and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    // The state is read only to reach ppid. Children that have exited but are not yet reaped still
    // have a stat file and are listed.
    rest >> state >> ppid;
    if (ppid == self) out.push_back(static_cast<pid_t>(std::stol(e->d_name)));
  }
  ::closedir(proc);
  return out;
}

}  // namespace kelm::testnet
