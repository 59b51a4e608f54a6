// The `service` commands with the real kelm binary on this machine's SysV
// init: the script in /etc/init.d, its boot links and start-stop-daemon.
//
// Every kelm runs in a network namespace of the test's own, and so does the
// service it starts, so nothing the client does can leave the machine.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "client/service/manager_linux.h"
#include "cmd/child_process.h"
#include "tests/net/skip.h"
#include "tests/support/kelm_service.h"
#include "tests/support/machine_lock.h"
#include "tests/support/temp_dir.h"
#include "util/unique_fd.h"

using namespace std::chrono_literals;

namespace kelm::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

using testsupport::Alive;
using testsupport::RemoveTestService;
using testsupport::ServicePid;
using testsupport::WaitGone;
const std::string kScript = testsupport::kServiceScript;
const std::string kPidFile = testsupport::kServicePidFile;

struct Outcome {
  int status = -1;  // exit status, -1 when ended by a signal
  std::string out, err;
};

Outcome RunProgram(const std::string& name, const std::vector<std::string>& args,
                   const std::vector<std::string>& env = {}, const std::string& dir = "") {
  cmd::SpawnOptions options;
  options.name = name;
  options.args = args;
  options.env = env;
  options.dir = dir;
  options.kill_with_parent = true;
  auto child = cmd::ChildProcess::Start(options);
  EXPECT_TRUE(child) << child.error().Message();
  if (!child) return {};
  Outcome o;
  (*child)->ReadOutputs(&o.out, &o.err);
  int status = (*child)->Wait();
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> words;
  for (size_t start = 0, end; (end = raw.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(raw.substr(start, end - start));
  }
  return words;
}

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) KELM_SKIP_TEST("needs root");
    // A machine runs one service manager: where it is systemd these SysV
    // tests skip, also in CI, and the systemd side is tested in a container
    // (systemd_service_e2e_test) on every machine.
    if (fs::is_directory("/run/systemd/system")) GTEST_SKIP() << "systemd runs here, not SysV init";
    lock_.emplace(testsupport::kServiceLock);
    RemoveTestService();
    ASSERT_FALSE(fs::exists(kScript)) << "a kelm service of another build is installed here";
    auto installed = testsupport::InstalledKelm::Make();
    ASSERT_TRUE(installed) << installed.error().Message();
    kelm_ = std::move(*installed);
    netns_ = "kelmsvc" + std::to_string(::getpid());
    ASSERT_EQ(RunProgram("ip", {"netns", "add", netns_}).status, 0);
    dir_ = temp_.Path("with blanks");
    fs::create_directories(dir_);
    config_ = dir_ + "/my config.json";
    log_ = dir_ + "/program data/Kelm/client.log";
  }

  void TearDown() override {
    if (!lock_) return;
    RemoveTestService();
    if (!netns_.empty()) RunProgram("ip", {"netns", "del", netns_});
  }

  // The installed kelm, as the service runs it.
  std::string Kelm() const { return kelm_->path(); }

  // kelm (the installed one, or another) with the arguments, in the test's
  // namespace, with its program data folder (and so the service's log) in
  // the test's folder.
  Outcome Run(std::vector<std::string> args, const std::string& kelm = "",
              const std::string& dir = "") {
    args.insert(args.begin(), {"netns", "exec", netns_, kelm.empty() ? Kelm() : kelm});
    return RunProgram("ip", args, {"PROGRAMDATA=" + dir_ + "/program data"}, dir);
  }

  // Expects the command to fail with the text: on standard error (twice
  // when the handler writes it too), nothing on standard output.
  void ExpectFailure(const std::vector<std::string>& args, const std::string& text,
                     bool handler_writes_it = false) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 1) << args[1];
    EXPECT_EQ(o.out, "") << args[1];
    EXPECT_NE(o.err.find("Error: " + text + "\n"), std::string::npos) << o.err;
    if (handler_writes_it) {
      EXPECT_EQ(o.err.rfind(text + "\n", 0), 0u) << o.err;
    }
  }

  void ExpectSuccess(const std::vector<std::string>& args, const std::string& out) {
    Outcome o = Run(args);
    EXPECT_EQ(o.status, 0) << args[1] << ": " << o.err;
    EXPECT_EQ(o.out, out);
  }

  // The service's name is the machine's: test runs of other build trees
  // wait for each other.
  std::optional<testsupport::MachineLock> lock_;
  testsupport::TempDir temp_;
  std::unique_ptr<testsupport::InstalledKelm> kelm_;
  std::string netns_, dir_, config_, log_;
};

// Root runs the service's program at every boot: a kelm that others than
// root may replace (as in a build tree) is refused before anything is
// written; the installed layout is accepted (WholeCycle).
TEST_F(ServiceCommands, InstallRefusesAKelmThatOthersMayReplace) {
  std::string open = temp_.Path("open/bin");
  fs::create_directories(open);
  fs::permissions(temp_.Path("open"), fs::perms::all);
  fs::copy_file(KELM_BINARY, open + "/kelm");
  Outcome o = Run({"service", "install", "--config", config_}, open + "/kelm");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  std::string text = "refusing to run " + open + "/kelm as root: " + temp_.Path("open") +
                     " is writable by users other than root (mode 0777)";
  EXPECT_EQ(o.err.rfind(text + "\nError: " + text + "\n", 0), 0u) << o.err;
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_FALSE(fs::exists("/etc/rc2.d/S01kelm"));
}

TEST_F(ServiceCommands, WholeCycle) {
  ExpectFailure({"service", "status"}, "the service is not installed");
  ExpectSuccess({"service", "install", "--config", config_}, "KeLm service has been installed\n");
  ExpectFailure({"service", "install", "--config", config_}, "service Kelm already exists", true);

  struct stat st {};
  ASSERT_EQ(::stat(kScript.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::is_symlink("/etc/rc2.d/S01kelm"));
  EXPECT_TRUE(fs::is_symlink("/etc/rc0.d/K01kelm"));

  ExpectSuccess({"service", "status"}, "KeLm service Stopped\n");
  ExpectSuccess({"service", "start"}, "KeLm service has been started\n");
  ExpectSuccess({"service", "status"}, "KeLm service Running\n");
  pid_t first = ServicePid();
  ASSERT_GT(first, 0);
  EXPECT_EQ(CommandLine(first),
            (std::vector<std::string>{Kelm(), "service", "run", "--config", config_}));
  ExpectFailure({"service", "start"}, "service Kelm is already running", true);

  ExpectSuccess({"service", "restart"}, "KeLm service has been restarted\n");
  EXPECT_FALSE(Alive(first));
  pid_t second = ServicePid();
  EXPECT_TRUE(second > 0 && Alive(second));
  EXPECT_NE(second, first);

  ExpectSuccess({"service", "stop"}, "KeLm service has been stopped\n");
  EXPECT_FALSE(Alive(second));
  EXPECT_FALSE(fs::exists(kPidFile));
  ExpectFailure({"service", "stop"}, "service Kelm is not running");
  ExpectFailure({"service", "restart"}, "service Kelm is not running");
  ExpectSuccess({"service", "status"}, "KeLm service Stopped\n");

  // The service got the configuration path whole: its body made the file.
  EXPECT_TRUE(fs::exists(config_));

  ExpectSuccess({"service", "uninstall"}, "KeLm has been uninstalled\n");
  EXPECT_FALSE(fs::exists(kScript));
  EXPECT_FALSE(fs::exists("/etc/rc2.d/S01kelm"));
  ExpectFailure({"service", "uninstall"}, "service Kelm is not installed");
  ExpectFailure({"service", "status"}, "the service is not installed");
  ExpectFailure({"service", "start"}, "service Kelm is not installed", true);
}

// Service processes of this test's service: kelm service run with its
// configuration path.
std::vector<pid_t> ServiceProcesses(const std::string& kelm, const std::string& config) {
  const std::vector<std::string> want{kelm, "service", "run", "--config", config};
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto pid = static_cast<pid_t>(std::stol(name));
    if (CommandLine(pid) == want && Alive(pid)) pids.push_back(pid);
  }
  return pids;
}

// Two starts at once, as two quick clicks in the desktop window make them:
// one service runs, and the other start is refused.
TEST_F(ServiceCommands, TwoStartsAtOnceMakeOneService) {
  ExpectSuccess({"service", "install", "--config", config_}, "KeLm service has been installed\n");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Outcome first;
    std::thread other([&] { first = Run({"service", "start"}); });
    Outcome second = Run({"service", "start"});
    other.join();
    EXPECT_EQ((first.status == 0) + (second.status == 0), 1) << first.err << second.err;
    const Outcome& refused = first.status == 0 ? second : first;
    EXPECT_NE(refused.err.find("service Kelm is already running"), std::string::npos)
        << refused.err;
    std::vector<pid_t> running = ServiceProcesses(Kelm(), config_);
    EXPECT_EQ(running, std::vector<pid_t>{ServicePid()});
    ExpectSuccess({"service", "stop"}, "KeLm service has been stopped\n");
    for (pid_t pid : running) {
      if (Alive(pid)) ::kill(pid, SIGKILL);
      WaitGone(pid);
    }
    if (HasFailure()) break;
  }
}

TEST_F(ServiceCommands, BodyThatFailsLeavesTheServiceRunning) {
  WriteFile(config_, "{ not json");
  ExpectSuccess({"service", "install", "--config", config_}, "KeLm service has been installed\n");
  ExpectSuccess({"service", "start"}, "KeLm service has been started\n");
  pid_t pid = ServicePid();
  for (int i = 0; i < 250 && ReadFile(log_).empty(); ++i) std::this_thread::sleep_for(20ms);
  std::string log = ReadFile(log_);
  EXPECT_NE(log.find("level=error msg=\"get config file: "), std::string::npos) << log;
  EXPECT_EQ(ReadFile(config_), "{ not json");
  ExpectSuccess({"service", "status"}, "KeLm service Running\n");
  EXPECT_TRUE(Alive(pid));
  ExpectSuccess({"service", "stop"}, "KeLm service has been stopped\n");
  EXPECT_FALSE(Alive(pid));
}

TEST_F(ServiceCommands, UninstallStopsARunningService) {
  ExpectSuccess({"service", "install", "--config", config_}, "KeLm service has been installed\n");
  ExpectSuccess({"service", "start"}, "KeLm service has been started\n");
  pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  ExpectSuccess({"service", "uninstall"}, "KeLm has been uninstalled\n");
  EXPECT_FALSE(Alive(pid));
  EXPECT_FALSE(fs::exists(kScript));
}

// The service does not run in the folder of the install: a relative
// --config names the file from there.
TEST_F(ServiceCommands, InstallMakesARelativeConfigPathAbsolute) {
  fs::create_directories(dir_ + "/sub");
  Outcome o = Run({"service", "install", "--config", "sub/../my config.json"}, "", dir_);
  ASSERT_EQ(o.status, 0) << o.err;
  ExpectSuccess({"service", "start"}, "KeLm service has been started\n");
  pid_t pid = ServicePid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(CommandLine(pid),
            (std::vector<std::string>{Kelm(), "service", "run", "--config", config_}));
}

// `service run` as the service manager starts it (its marker set, no
// terminal): SIGTERM is the stop request.
TEST_F(ServiceCommands, RunUnderTheManagerStopsOnTerminate) {
  cmd::SpawnOptions options;
  options.name = "ip";
  options.args = {"netns", "exec",     netns_,  Kelm(),        "service",
                  "run",   "--config", config_, "--log-level", "verbose"};
  options.env = {"KELM_SERVICE=1"};
  options.kill_with_parent = true;
  auto child = cmd::ChildProcess::Start(options);
  ASSERT_TRUE(child);
  // The failed log set-up goes to standard error, and the service runs on.
  // The body runs once the stop request is watched: its line is the sign
  // that SIGTERM no longer ends the process by default.
  std::string early;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       early.find("msg=\"failed initializing log ") == std::string::npos &&
       std::chrono::steady_clock::now() < end;) {
    pollfd p{(*child)->stderr_fd().get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    early.append(buf, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE((*child)->TryWait().has_value());
  auto start = std::chrono::steady_clock::now();
  (*child)->Signal(SIGTERM);
  std::string out, err;
  (*child)->ReadOutputs(&out, &err);
  err = early + err;
  int status = (*child)->Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);  // Stop gives the client its second
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(out, "KeLm service is running");
  EXPECT_NE(err.find("Failed parsing log-level verbose: "), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"failed initializing log "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(config_));
}

// `service run` typed in a terminal runs until Ctrl+C.
TEST_F(ServiceCommands, RunInATerminalStopsOnCtrlC) {
  std::string ns = netns_, kelm = Kelm(), config = config_;
  int raw_master = -1;
  pid_t pid = ::forkpty(&raw_master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  util::UniqueFd master(raw_master);
  if (pid == 0) {
    ::execlp("ip", "ip", "netns", "exec", ns.c_str(), kelm.c_str(), "service", "run", "--config",
             config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // The body makes the configuration file once the interrupt is watched.
  for (int i = 0; i < 250 && !fs::exists(config_); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(fs::exists(config_));
  ASSERT_EQ(::write(master.get(), "\x03", 1), 1);
  std::string screen;
  char buf[256];
  for (ssize_t n; (n = ::read(master.get(), buf, sizeof buf)) > 0;)
    screen.append(buf, static_cast<size_t>(n));
  master.Reset();
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string tail = "KeLm service is running";
  EXPECT_TRUE(screen.size() >= tail.size() && screen.substr(screen.size() - tail.size()) == tail)
      << screen;
}

// The init script's own stop bound and the clean-up of a failed install,
// on a service of the test's own name.
class InitScriptService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) KELM_SKIP_TEST("needs root");
    name_ = "kelmtest" + std::to_string(::getpid());
    script_ = "/etc/init.d/" + name_;
  }
  void TearDown() override {
    std::string pid = ReadFile("/run/" + name_ + ".pid");
    if (!pid.empty()) {
      ::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
      WaitGone(static_cast<pid_t>(std::stol(pid)));
    }
    fs::remove("/run/" + name_ + ".pid");
    fs::remove("/run/" + name_ + ".lock");
    if (fs::exists(script_)) {
      fs::remove(script_);
      RunProgram("update-rc.d", {name_, "remove"});
    }
  }

  service::detail::ServiceText Text(std::vector<std::string> args) {
    return {"KelmTest", name_,           "KeLm test", "a test service",
            "/bin/sh",  std::move(args), {},          std::chrono::seconds(1)};
  }

  std::string name_, script_;
};

TEST_F(InitScriptService, StopThatIsNotDoneInTimeFails) {
  auto m = service::detail::NewSysVManager(name_);
  ASSERT_FALSE(m->Install(Text({"-c", "trap '' TERM; while :; do sleep 1; done"})));
  ASSERT_FALSE(m->Start());
  std::this_thread::sleep_for(200ms);
  Error err = m->Stop();
  EXPECT_NE(err.Message().find("service KelmTest did not stop within 1s"), std::string::npos)
      << err.Message();
  auto status = m->Status();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, service::State::Running);
}

TEST_F(InitScriptService, FailedInstallLeavesNothing) {
  testsupport::TempDir bin;
  WriteFile(bin.Path("update-rc.d"), "#!/bin/sh\necho 'no boot links today' >&2\nexit 1\n");
  fs::permissions(bin.Path("update-rc.d"), fs::perms::owner_all);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
  Error err = service::detail::NewSysVManager(name_)->Install(Text({"-c", "true"}));
  ::setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(err.Message(), "update-rc.d " + name_ + " defaults: no boot links today");
  EXPECT_FALSE(fs::exists(script_));
}

}  // namespace
}  // namespace kelm::cli
