#include "tests/container/container.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/net/netns.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace kelm::testcontainer {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// In the names of the cgroups that a container runs in, so that those of
// a killed test are known for what they are.
constexpr const char* kCgroupPrefix = "kelm-container-";

// The folders of this process's cgroups in the hierarchies that nspawn
// uses: cgroup v2 (unified), and the named v1 hierarchy of systemd where
// the machine has one.
std::vector<std::string> OwnCgroupFolders() {
  std::vector<std::pair<std::string, std::string>> mounts;  // hierarchy, mount point
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    // ID PARENT DEV ROOT MOUNTPOINT OPTIONS [TAGS...] - TYPE SOURCE SUPEROPTIONS
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    auto dash = std::find(w.begin(), w.end(), "-");
    if (w.size() < 5 || dash == w.end() || w.end() - dash < 4) continue;
    const std::string &type = dash[1], &options = dash[3];
    if (type == "cgroup2") mounts.emplace_back("", w[4]);
    if (type == "cgroup" && options.find("name=systemd") != std::string::npos) {
      mounts.emplace_back("name=systemd", w[4]);
    }
  }
  std::vector<std::string> out;
  std::ifstream groups("/proc/self/cgroup");
  for (std::string line; std::getline(groups, line);) {
    size_t a = line.find(':'), b = line.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos) continue;
    std::string kind = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
    for (const auto& [k, mount] : mounts) {
      if (k == kind) out.push_back(mount + (path == "/" ? "" : path));
    }
  }
  return out;
}

// Removes a cgroup and those below it, the deepest first, once their
// processes have gone (the kernel takes a moment after the last one).
void RemoveCgroup(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<std::string> dirs;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  dirs.push_back(dir);
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a > b; });
  for (const auto& d : dirs) {
    for (int i = 0; i < 50 && ::rmdir(d.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(100ms);
    }
  }
}

// Ends every process in a cgroup and those below it.
void KillCgroup(const fs::path& dir) {
  // cgroup v2 does it in one write; v1 process by process.
  if (std::ofstream(dir / "cgroup.kill") << "1") return;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() != "cgroup.procs") continue;
    std::ifstream procs(it->path());
    for (pid_t pid; procs >> pid;) ::kill(pid, SIGKILL);
  }
}

// What a killed test left: its container's processes, then its cgroups.
void RemoveStaleCgroups(const std::vector<std::string>& parents) {
  std::vector<fs::path> stale;
  for (const auto& parent : parents) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
      if (e.path().filename().string().rfind(kCgroupPrefix, 0) == 0) stale.push_back(e.path());
    }
  }
  for (const auto& dir : stale) KillCgroup(dir);
  for (const auto& dir : stale) RemoveCgroup(dir);
}

// nspawn keeps folders below /run/systemd/nspawn and leaves them behind,
// with a lock file per image it booted: those that are empty go, and the
// lock files that nothing holds.
void RemoveNspawnLeftovers() {
  const fs::path top = "/run/systemd/nspawn";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(top / "locks", ec)) {
    util::UniqueFd fd(::open(e.path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) ::unlink(e.path().c_str());
  }
  std::vector<fs::path> dirs;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) { return a > b; });
  for (const auto& d : dirs) ::rmdir(d.c_str());
  ::rmdir(top.c_str());
}

// Makes path's folders in the overlay's upper layer as the root has them
// (a folder that the upper layer makes anew hides the root's mode).
Error MakeUpperFolders(const std::string& root, const std::string& upper, const fs::path& inside) {
  fs::path at;
  for (const auto& part : inside.parent_path()) {
    at /= part;
    fs::path target = fs::path(upper) / at.relative_path();
    std::error_code ec;
    if (fs::exists(target, ec)) continue;
    struct stat st {};
    fs::path lower = fs::path(root) / at.relative_path();
    bool known = ::stat(lower.c_str(), &st) == 0;
    if (::mkdir(target.c_str(), known ? (st.st_mode & 07777) : 0755) != 0) {
      return util::Errorf("mkdir %s: %s", target.string(), util::ErrnoText(errno));
    }
    if (known) {
      ::chmod(target.c_str(), st.st_mode & 07777);
      if (::chown(target.c_str(), st.st_uid, st.st_gid) != 0) {
        return util::Errorf("chown %s: %s", target.string(), util::ErrnoText(errno));
      }
    }
  }
  return {};
}

Error PlaceFile(const std::string& dest, const ContainerFile& f) {
  std::error_code ec;
  if (!f.from.empty()) {
    fs::copy_file(f.from, dest, fs::copy_options::overwrite_existing, ec);
    if (ec) return util::Errorf("copy %s to %s: %s", f.from, dest, ec.message());
  } else {
    std::ofstream(dest, std::ios::trunc) << f.text;
  }
  fs::permissions(dest, static_cast<fs::perms>(f.mode), ec);
  if (ec) return util::Errorf("chmod %s: %s", dest, ec.message());
  return {};
}

std::string NetworkFile(const ContainerOptions& o) {
  return "[Match]\nName=host0\n\n[Network]\nAddress=" + o.address + "\nGateway=" + o.gateway + "\n";
}

}  // namespace

std::string DebianRoot() { return KELM_CONTAINER_ROOT; }

bool RootReady(const std::string& root) {
  std::ifstream ready(root + ".ready");
  std::string first;
  return std::getline(ready, first) && !first.empty() && fs::is_directory(root);
}

Result<std::unique_ptr<Container>> Container::Boot(const ContainerOptions& options) {
  std::unique_ptr<Container> c(new Container());
  c->lock_.emplace(kContainerLock);
  if (!RootReady(options.root)) {
    return util::Errorf("no complete root at %s: tests/container/debian_root.sh makes it",
                        options.root);
  }
  std::vector<std::string> parents = OwnCgroupFolders();
  if (parents.empty()) return NewError("no cgroup hierarchy for systemd-nspawn found");
  RemoveStaleCgroups(parents);
  RemoveNspawnLeftovers();

  c->dir_ = std::make_unique<testsupport::TempDir>();
  // The machine's name, also that of its link on the bridge ("vb-NAME").
  c->machine_ = "kelm-" + std::to_string(::getpid());
  const std::string upper = c->dir_->Path("upper"), work = c->dir_->Path("work"),
                    merged = c->dir_->Path(c->machine_);
  for (const auto& d : {upper, work, merged}) fs::create_directory(d);

  std::vector<ContainerFile> files = options.files;
  files.push_back({"/etc/hostname", options.hostname + "\n"});
  files.push_back({"/etc/systemd/network/10-host0.network", NetworkFile(options)});
  for (const auto& f : files) {
    if (Error err = MakeUpperFolders(options.root, upper, f.path)) return err;
    if (Error err = PlaceFile(upper + f.path, f)) return err;
  }

  for (const auto& p : parents) c->cgroups_.push_back(p + "/" + kCgroupPrefix + c->machine_);
  c->netns_ = options.netns;
  c->boot_args_ = {"-m",
                   "--propagation",
                   "private",
                   "--",
                   KELM_CONTAINER_BOOT,
                   options.root,
                   upper,
                   work,
                   merged,
                   options.bridge,
                   c->dir_->Path("console.log")};
  c->boot_args_.insert(c->boot_args_.end(), c->cgroups_.begin(), c->cgroups_.end());
  if (Error err = c->Start()) return err;
  return c;
}

Error Container::Start() {
  cmd::SpawnOptions spawn;
  spawn.name = "unshare";
  spawn.args = boot_args_;
  spawn.stdout_mode = cmd::StdStream::kNull;
  spawn.stderr_mode = cmd::StdStream::kNull;
  auto child = netns_->Start(spawn);
  if (!child) return child.error();
  nspawn_ = std::move(*child);
  if (Error err = WaitBooted(180s)) {
    return util::Errorf("%s; its console:\n%s", err.Message(), Console());
  }
  return {};
}

Container::~Container() {
  if (nspawn_ && !nspawn_->TryWait()) IgnoreError(PowerOff(), "the test is over");
  RemoveLeftovers();
}

std::optional<pid_t> Container::FindLeader() const {
  pid_t n = nspawn_->pid();
  std::ifstream children("/proc/" + std::to_string(n) + "/task/" + std::to_string(n) + "/children");
  pid_t pid = 0;
  if (children >> pid) return pid;
  return std::nullopt;
}

Error Container::WaitBooted(std::chrono::seconds within) {
  auto until = Clock::now() + within;
  for (;;) {
    if (auto status = nspawn_->TryWait()) {
      return util::Errorf("systemd-nspawn ended (wait status %d) before the boot had finished",
                          *status);
    }
    if (Clock::now() > until) return util::Errorf("the container did not boot within %v", within);
    // Looked up anew each time: nspawn's first child only prepares the
    // container, and the container's init is the child after it.
    leader_ = FindLeader().value_or(0);
    if (leader_ != 0) {
      // Fails while systemd inside is not up yet; waits for the end of the
      // boot once it is.
      testsupport::ProgramRun r = Sh("systemctl is-system-running --wait");
      if (r.out == "running\n" || r.out == "degraded\n") return {};
    }
    std::this_thread::sleep_for(200ms);
  }
}

testsupport::ProgramRun Container::Sh(const std::string& command) const {
  cmd::SpawnOptions o;
  o.name = "nsenter";
  o.args = {"-t",           std::to_string(leader_),
            "-m",           "-u",
            "-i",           "-n",
            "-p",           "-C",
            "--",           "env",
            "-i",           "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
            "HOME=/root",   "USER=root",
            "LANG=C.UTF-8", "bash",
            "-c",           "cd /root && " + command};
  o.kill_with_process = true;
  return testsupport::RunToEnd(cmd::ChildProcess::Start(o));
}

Error Container::Put(const std::string& path, const std::string& from) const {
  ContainerFile f{path, "", from};
  return PlaceFile("/proc/" + std::to_string(leader_) + "/root" + path, f);
}

// nspawn ends when the machine reboots (with status 133, for its caller
// to start it again); the overlay and its changes stay.
Error Container::Reboot() {
  // Its answer, if any, tells nothing: the command ends with the machine.
  Sh("systemctl reboot");
  auto until = Clock::now() + 120s;
  while (!nspawn_->TryWait()) {
    if (Clock::now() > until) return NewError("the container did not reboot within 120s");
    std::this_thread::sleep_for(100ms);
  }
  int status = nspawn_->Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 133) {
    return util::Errorf("systemd-nspawn ended with wait status %d, not for a reboot", status);
  }
  RemoveLeftovers();
  return Start();
}

Error Container::PowerOff() {
  Sh("systemctl poweroff");
  auto until = Clock::now() + 90s;
  while (!nspawn_->TryWait()) {
    if (Clock::now() > until) {
      for (const auto& cg : cgroups_) KillCgroup(cg);
      nspawn_->Wait();
      return NewError("the container did not power off within 90s: killed");
    }
    std::this_thread::sleep_for(100ms);
  }
  int status = nspawn_->Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return util::Errorf("systemd-nspawn ended with wait status %d", status);
  }
  return {};
}

void Container::RemoveLeftovers() {
  // Nothing is left once nspawn has ended by itself; its kill leaves the
  // container running.
  for (const auto& cg : cgroups_) KillCgroup(cg);
  for (const auto& cg : cgroups_) RemoveCgroup(cg);
  RemoveNspawnLeftovers();
}

std::string Container::Console() const {
  return dir_ ? testsupport::ReadFile(dir_->Path("console.log")) : "";
}

}  // namespace kelm::testcontainer
