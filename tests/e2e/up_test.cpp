// Real `kelm` processes in two network namespaces on one LAN segment,
// registered with `kelm init` against the development server in a third:
// two `kelm up`, or one `kelm up` and the service body, ping each other over
// the mesh and stop cleanly.
#include <linux/capability.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/config.h"
#include "tests/net/netns.h"
#include "tests/support/devserver.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"
#include "util/json_file.h"
#include "util/key.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using testnet::NetNs;

constexpr const char* kServerIp = "10.91.0.1";
constexpr const char* kSetupKey = "UP-SMOKE";

// Runs argv in ns and expects it to succeed.
void Must(const NetNs& ns, const std::vector<std::string>& argv) {
  auto [r, err] = ns.Exec(argv);
  ASSERT_FALSE(err) << err.Message();
  std::string line;
  for (const auto& a : argv) line += a + " ";
  ASSERT_EQ(r.ExitCode, 0) << line << r.Stderr;
}

// Whether a process of the same user, without the capability to trace
// any process, may trace pid: it may when pid is dumpable (an abort would
// write a core file), not once pid has turned that off. The probe only
// attaches (PTRACE_SEIZE stops nothing) and ends, which detaches it.
bool Traceable(pid_t pid) {
  pid_t child = ::fork();
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    if (::syscall(SYS_capget, &header, caps) != 0) ::_exit(2);
    caps[0].effective &= ~(1u << CAP_SYS_PTRACE);
    if (::syscall(SYS_capset, &header, caps) != 0) ::_exit(2);
    ::_exit(::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2) << "the probe cannot drop its rights";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// kelm holds keys: it is not dumpable. (Where the system restricts tracing
// further, as Yama does, the probe tells nothing and checks nothing.)
void ExpectNotDumpable(pid_t pid) {
  if (!Traceable(::getpid())) {
    std::cerr << "tracing is restricted here: not checked whether kelm is dumpable\n";
    return;
  }
  EXPECT_FALSE(Traceable(pid)) << "kelm is dumpable";
}

// One member: its namespace, configuration and `kelm up` process, whose
// output a thread of its own reads until the process ends.
struct Member {
  std::unique_ptr<NetNs> ns;
  std::string lanIp;
  std::string config;
  std::string registered;  // the file as `kelm init` left it
  std::string tunnelIp;
  std::unique_ptr<cmd::ChildProcess> up;
  std::thread reader;
  std::string out, err;

  ~Member() {
    if (up) up->Signal(SIGKILL);
    if (reader.joinable()) reader.join();
  }
};

class UpSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    KELM_REQUIRE_SYSTEM_TEST();
    if (!cmd::LookPath("wireguard-go")) KELM_SKIP_TEST("wireguard-go is not installed");
    auto srv = NetNs::Create();
    ASSERT_TRUE(srv) << srv.error().Message();
    srv_ = std::move(*srv);
    // The LAN: a bridge in the server's namespace with the server on it
    // and one veth to each member.
    const std::string br = testnet::UniqueName("br");
    Must(*srv_, {"ip", "link", "add", br, "type", "bridge"});
    Must(*srv_, {"ip", "addr", "add", std::string(kServerIp) + "/24", "dev", br});
    Must(*srv_, {"ip", "link", "set", br, "up"});
    int n = 0;
    for (Member* m : {&a_, &b_}) {
      auto ns = NetNs::Create();
      ASSERT_TRUE(ns) << ns.error().Message();
      m->ns = std::move(*ns);
      m->lanIp = "10.91.0." + std::to_string(11 + n);
      m->config = dir_.Path("member" + std::to_string(n) + "/config.json");
      // Not a literal and a temporary: see the -Wrestrict note in
      // cmake/KelmTargets.cmake.
      const std::string index = std::to_string(n);
      const std::string inside = testnet::UniqueName("l" + index);
      const std::string outside = testnet::UniqueName("s" + index);
      Must(*m->ns, {"ip", "link", "add", inside, "type", "veth", "peer", "name", outside, "netns",
                    srv_->Path()});
      Must(*m->ns, {"ip", "addr", "add", m->lanIp + "/24", "dev", inside});
      Must(*m->ns, {"ip", "link", "set", inside, "up"});
      Must(*srv_, {"ip", "link", "set", outside, "master", br});
      Must(*srv_, {"ip", "link", "set", outside, "up"});
      ++n;
    }
    Result<std::unique_ptr<testsupport::DevServer>> server = NewError("not started");
    ASSERT_FALSE(srv_->Run([&] {
      server = testsupport::DevServer::Start({.setup_keys = {kSetupKey}, .address = kServerIp});
    }));
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
  }

  // `kelm init` with the server and, from a file, the mesh's pre-shared
  // key: what the members' runs take from the file.
  void Register(Member& m) {
    const std::string psk_file = dir_.Path("psk");
    testsupport::WriteFile(psk_file, psk_ + "\n");
    testsupport::ProgramRun r;
    ASSERT_FALSE(m.ns->Run([&] {
      r = testsupport::RunKelm({"init", "--setup-key", kSetupKey, "--server", kServerIp,
                                "--preshared-key-file", psk_file, "--config", m.config},
                               {server_->TrustEnv()});
    }));
    ASSERT_EQ(r.out, "register success\n") << r.err;
    auto file = util::ReadJson(m.config);
    ASSERT_TRUE(file);
    auto config = internal::FromJson(*file);
    ASSERT_TRUE(config);
    ASSERT_EQ(config->PreSharedKey, psk_);
    m.tunnelIp = config->WgAddr.substr(0, config->WgAddr.find('/'));
    m.registered = testsupport::ReadFile(m.config);
  }

  // `kelm up`, or with args other words after "kelm"; no --server and no
  // --preshared-key: the run takes both from the file, and leaves it as it
  // was.
  void StartUp(Member& m, std::vector<std::string> args = {"up"},
               std::vector<std::string> env = {}) {
    cmd::SpawnOptions options;
    args.insert(args.begin(), testsupport::KelmBinary());
    for (const char* a : {"--log-level", "debug"}) args.push_back(a);
    args.push_back("--config");
    args.push_back(m.config);
    // Both members name their device alike: each gets its own folder of
    // WireGuard control sockets.
    std::vector<std::string> argv = testnet::WithPrivateWireguardDir(args);
    options.name = argv[0];
    options.args.assign(argv.begin() + 1, argv.end());
    options.env = std::move(env);
    options.env.push_back(server_->TrustEnv());
    auto child = m.ns->Start(options);
    ASSERT_TRUE(child) << child.error().Message();
    m.up = std::move(*child);
    m.reader = std::thread([&m] { m.up->ReadOutputs(&m.out, &m.err); });
  }

  bool Pings(const Member& from, const Member& to, std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < end;) {
      auto [r, err] = from.ns->Exec({"ping", "-c", "1", "-W", "1", to.tunnelIp});
      if (!err && r.ExitCode == 0) return true;
    }
    return false;
  }

  // The signal, then the exit status once the process has ended.
  int Interrupt(Member& m, int sig = SIGINT) {
    m.up->Signal(sig);
    m.reader.join();
    int status = m.up->Wait();
    m.up.reset();
    return status;
  }

  testsupport::TempDir dir_;
  const std::string psk_ = util::GeneratePrivateKey().String();
  std::unique_ptr<NetNs> srv_;
  Member a_, b_;
  std::unique_ptr<testsupport::DevServer> server_;
};

TEST_F(UpSmoke, TwoMembersOnOneLanPingEachOtherAndStopCleanly) {
  for (Member* m : {&a_, &b_}) Register(*m);
  ASSERT_NE(a_.tunnelIp, b_.tunnelIp);
  for (Member* m : {&a_, &b_}) StartUp(*m);

  EXPECT_TRUE(Pings(a_, b_, 60s)) << a_.err;
  EXPECT_TRUE(Pings(b_, a_, 30s)) << b_.err;
  // An abort writes no core file of the keys it holds.
  ExpectNotDumpable(a_.up->pid());

  for (Member* m : {&a_, &b_}) {
    int status = Interrupt(*m);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << m->err;
    for (const char* line : {"msg=\"shutdown signal received\"", "msg=\"stopped Kelm Engine\"",
                             "msg=\"stopped KeLm client\""}) {
      EXPECT_NE(m->err.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(m->out, "");
    // No tunnel device and no route through one is left in the namespace.
    auto [links, err] = m->ns->Exec({"ip", "-o", "link", "show"});
    ASSERT_FALSE(err);
    EXPECT_EQ(links.Stdout.find("ZevuZor"), std::string::npos) << links.Stdout;
    auto [routes, rerr] = m->ns->Exec({"ip", "route", "show"});
    EXPECT_EQ(routes.Stdout.find("100.100."), std::string::npos) << routes.Stdout;
    EXPECT_EQ(testsupport::ReadFile(m->config), m->registered) << "the run rewrote its file";
  }
  // The private key never reached the log.
  for (Member* m : {&a_, &b_}) {
    auto file = util::ReadJson(m->config);
    ASSERT_TRUE(file);
    std::string key = internal::FromJson(*file)->PrivateKey;
    EXPECT_EQ(m->err.find(key), std::string::npos);
  }
  EXPECT_EQ(server_->Stop(), 0);
}

// The service body, as the service manager starts it, is a member like any
// other; its stop request (SIGTERM) takes its adapter away.
TEST_F(UpSmoke, ServiceBodyJoinsTheMeshAndItsStopRequestEndsIt) {
  for (Member* m : {&a_, &b_}) Register(*m);
  const std::string log = dir_.Path("service/client.log");
  StartUp(a_, {"service", "run", "--log-file", log}, {"KELM_SERVICE=1"});
  StartUp(b_);

  EXPECT_TRUE(Pings(a_, b_, 60s)) << testsupport::ReadFile(log);
  EXPECT_TRUE(Pings(b_, a_, 30s)) << b_.err;
  ExpectNotDumpable(a_.up->pid());

  int status = Interrupt(a_, SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << a_.err;
  EXPECT_EQ(a_.out, "KeLm service is running");
  const std::string text = testsupport::ReadFile(log);
  for (const char* line :
       {"msg=\"Kelm engine started, my IP is: ", "msg=\"stopped KeLm service\""}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  auto [links, err] = a_.ns->Exec({"ip", "-o", "link", "show"});
  ASSERT_FALSE(err);
  EXPECT_EQ(links.Stdout.find("ZevuZor"), std::string::npos) << links.Stdout;
  EXPECT_EQ(testsupport::ReadFile(a_.config), a_.registered) << "the service rewrote its file";

  status = Interrupt(b_);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace kelm
