// The engine and the run loop's attempt for real: a wireguard-go adapter,
// the development server as a child, all inside a network namespace that
// the whole test program moves into before any other thread starts.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "client/internal/engine.h"
#include "client/internal/run_loop.h"
#include "client/internal/status.h"
#include "client/internal/testing/engine_test_peer.h"
#include "client/internal/testing/engine_testing.h"
#include "cmd/child_process.h"
#include "cmd/exec.h"
#include "ice/url.h"
#include "tests/net/netns.h"
#include "tests/support/devserver.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;
using testing::EngineTestPeer;
using testing::Eventually;
using testing::LogFile;
using testsupport::DevServer;

// Every thread of the program, gRPC's and libcurl's included, is in the
// namespace: the addresses, routes and firewall table that the adapter
// gets never reach the machine's own.
class OwnNamespace : public ::testing::Environment {
 public:
  void SetUp() override {
    // When the blocker reports a reason, no namespace is entered and `entered` stays false; the
    // fixture's SetUp checks it only after its own system-test requirement.
    if (!testnet::SystemTestBlocker().empty()) return;
    Error err = testnet::EnterNewNetNs();
    ASSERT_FALSE(err) << err.Message();
    entered = true;
  }
  // Set only after EnterNewNetNs succeeded, and read by every EngineSystem test before it touches
  // links, routes or the firewall.
  static inline bool entered = false;
};
// Registering at namespace scope hands the environment to googletest, which runs its SetUp before
// any test in the program.
const auto* const kOwnNamespace = ::testing::AddGlobalTestEnvironment(new OwnNamespace);

// A failure to run ip counts as no link, the same as a non-zero exit.
bool LinkExists(const std::string& name) {
  auto [r, err] = cmd::Exec({"ip", {"link", "show", name}, "", false});
  return !err && r.ExitCode == 0;
}

std::string Addresses(const std::string& name) {
  // The error is ignored: on failure the result is whatever Stdout holds, often empty, so a find
  // on it fails.
  auto [r, err] = cmd::Exec({"ip", {"-o", "addr", "show", "dev", name}, "", false});
  return r.Stdout;
}

// The file's contents keep their trailing newline, which is why the tests compare against "0\n"
// and "1\n".
std::string Forwarding() { return testsupport::ReadFile("/proc/sys/net/ipv4/ip_forward"); }

// Sorted so that two snapshots taken at different times compare equal by value whatever order the
// children are listed in.
std::vector<pid_t> Children() {
  auto c = testnet::LiveChildren();
  std::sort(c.begin(), c.end());
  return c;
}

class EngineSystem : public ::testing::Test {
 protected:
  // The server starts before the setenv because its CA file is what SSL_CERT_FILE names; the
  // variable is process-wide, so every TLS client of the test trusts the development server.
  void SetUp() override {
    KELM_REQUIRE_SYSTEM_TEST();
    ASSERT_TRUE(OwnNamespace::entered);
    if (!cmd::LookPath("wireguard-go")) KELM_SKIP_TEST("wireguard-go is not installed");
    auto s = DevServer::Start({.setup_keys = {"K1"}});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_EQ(setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1), 0);
    name_ = testnet::UniqueName("wg");
  }

  std::string Register(const util::Key& priv) { return testing::Register(*server_, priv); }

  // Each call registers the config's key with the server, so a config from here can log in.
  EngineConfig Settings() {
    EngineConfig c = testing::PlainConfig();
    c.WgIfaceName = name_;
    c.WgPort = 51830;
    c.ServerAddr = server_->address();
    Register(c.WgPrivateKey);
    return c;
  }

  // The control socket wireguard-go makes for the adapter; tests check that it is gone after a
  // stop or a failed start.
  std::string SocketPath() const { return "/var/run/wireguard/" + name_ + ".sock"; }

  LogFile log_;
  std::unique_ptr<DevServer> server_;
  std::string name_;
};

TEST_F(EngineSystem, StartMakesTheAdapterAndStopRemovesEverything) {
  // Taken before anything starts, so the adapter's process shows up as exactly one more child and
  // its absence can be checked afterwards.
  const auto children = Children();
  // Forwarding must start off: a later "1\n" then shows the engine turned it on, and "0\n" after
  // the stop shows it was turned back off.
  ASSERT_EQ(Forwarding(), "0\n");
  EngineConfig c = Settings();
  c.IfaceName = "eth9";  // a router member
  auto t = testing::MakeEngine(server_->address() + ":10000", c);
  ASSERT_TRUE(t);
  Engine& e = *t->engine;

  ASSERT_FALSE(e.Start());
  // The signal stream is registered before Start returns, and the polling
  // runs.
  EXPECT_TRUE(t->signal->StreamConnected());
  EXPECT_TRUE(log_.Has("debug", "connecting to Management Service updates stream"));
  EXPECT_TRUE(LinkExists(name_));
  EXPECT_NE(Addresses(name_).find("inet 100.100.0.1/24"), std::string::npos) << Addresses(name_);
  EngineTestPeer internals(e);
  ASSERT_TRUE(internals.WgInterface());
  auto port = internals.WgInterface()->GetListenPort();
  ASSERT_TRUE(port.ok()) << port.error().Message();
  EXPECT_EQ(*port, 51830);
  EXPECT_EQ(Forwarding(), "1\n");
  EXPECT_EQ(Children().size(), children.size() + 1);  // the adapter's wireguard-go

  // A peer from the management service gets its connection and worker.
  const util::Key other = util::GeneratePrivateKey();
  const std::string otherPub = Register(other);
  ASSERT_TRUE(
      server_->Control("push " + c.WgPrivateKey.PublicKey().String() + " add " + otherPub).ok());
  // The push reaches the engine asynchronously, so the test polls until the connection appears in
  // the table.
  ASSERT_TRUE(Eventually([&] { return internals.Conn(otherPub) != nullptr; }));

  // The context ends before Stop, as in the run loop; the receive task then records
  // ErrResetConnection, which is checked after Wait.
  t->cancel();  // as the run loop's end or the signal task would
  auto before = std::chrono::steady_clock::now();
  ASSERT_FALSE(e.Stop());
  EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
  EXPECT_TRUE(e.stopping());
  EXPECT_EQ(internals.PeerCount(), 0u);
  EXPECT_TRUE(log_.Has("debug", "removing all peer connections"));
  EXPECT_TRUE(log_.Has("debug", "removing Kelm interface " + name_));
  EXPECT_TRUE(log_.Has("info", "stopped Kelm Engine"));
  EXPECT_FALSE(LinkExists(name_));
  EXPECT_FALSE(std::filesystem::exists(SocketPath()));
  // Equal to the first snapshot: the wireguard-go child has been reaped, not merely killed.
  EXPECT_EQ(Children(), children);
  EXPECT_EQ(Forwarding(), "0\n") << "forwarding stays on after the stop";

  e.Wait();
  EXPECT_EQ(internals.RunningTasks(), 0u);
  EXPECT_EQ(CtxGetState(t->ctx)->Status().second, ErrResetConnection);
}

TEST_F(EngineSystem, FailingStepClosesWhatTheStartMade) {
  const auto children = Children();
  // A folder of programs without sysctl: forwarding cannot be turned on.
  testsupport::TempDir bin;
  // A temporary folder holding only these three programs; with PATH pointing at it, sysctl cannot
  // be found, so turning on forwarding fails.
  for (const char* program : {"wireguard-go", "ip", "nft"}) {
    auto path = cmd::LookPath(program);
    ASSERT_TRUE(path.ok()) << program;
    std::filesystem::create_symlink(*path, bin.Path(program));
  }
  // Saved so that PATH can be restored right after each Start, before any check.
  const std::string path = std::getenv("PATH");

  struct Case {
    const char* what;
    std::function<void(EngineConfig&)> change;
    std::string line;  // the start of the error line
    bool noSysctl = false;
  } cases[] = {
      {"no address", [](EngineConfig& c) { c.WgAddr = ""; },
       "failed creating wireguard interface instance " + name_ + ": ["},
      {"a name the system refuses",
       [](EngineConfig& c) { c.WgIfaceName = "a-name-far-too-long-for-linux"; },
       "failed creating tunnel interface a-name-far-too-long-for-linux: ["},
      // It would make the firewall rule's match of the name a match of
      // every name that begins so.
      {"a wildcard name", [](EngineConfig& c) { c.WgIfaceName = "wg*"; },
       "failed creating tunnel interface wg*: [invalid interface name \\\"wg*\\\"]"},
      {"a listen port out of range", [](EngineConfig& c) { c.WgPort = 70000; },
       "failed configuring tunnel interface [" + name_ + "]: "},
      {"forwarding that cannot be turned on", [](EngineConfig& c) { c.IfaceName = "eth9"; },
       "failed configuring IPEnableRouter: ", true},
  };
  for (const auto& k : cases) {
    EngineConfig c = Settings();
    k.change(c);
    auto t = testing::MakeEngine(server_->address() + ":10000", c);
    ASSERT_TRUE(t);
    // PATH is changed only for the forwarding case and only after MakeEngine, so only Start runs
    // with the reduced folder.
    if (k.noSysctl) {
      ASSERT_EQ(setenv("PATH", bin.path().c_str(), 1), 0);
    }
    Error err = t->engine->Start();
    ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
    EXPECT_TRUE(err) << k.what;
    // The case's text is only the start of the message, matched right after the logger's level and
    // msg prefix.
    EXPECT_NE(log_.Text().find("level=error msg=\"" + k.line), std::string::npos) << k.what << "\n"
                                                                                  << log_.Text();
    EXPECT_FALSE(LinkExists(name_)) << k.what;
    EXPECT_FALSE(std::filesystem::exists(SocketPath())) << k.what;
    EXPECT_EQ(Children(), children) << k.what;
    // No task was started; the engine is dropped without a Stop.
    EXPECT_EQ(EngineTestPeer(*t->engine).RunningTasks(), 0u) << k.what;
    t->engine.reset();
  }
  // Stop never ran in any case, so its final log line must be absent.
  EXPECT_FALSE(log_.Has("info", "stopped Kelm Engine"));
  auto [rules, err] = cmd::Exec({"nft", {"list", "ruleset"}, "", false});
  // The wildcard case must have left no firewall rule naming wg*.
  EXPECT_EQ(rules.Stdout.find("wg*"), std::string::npos) << rules.Stdout;
}

TEST_F(EngineSystem, ForwardingThatWasOnStaysOn) {
  ASSERT_EQ(Forwarding(), "0\n");
  // Forwarding is on before the start; it must stay on after the stop, and the last line puts it
  // back off for the next test.
  testsupport::WriteFile("/proc/sys/net/ipv4/ip_forward", "1");
  EngineConfig c = Settings();
  c.IfaceName = "eth9";
  auto t = testing::MakeEngine(server_->address() + ":10000", c);
  ASSERT_TRUE(t);
  ASSERT_FALSE(t->engine->Start());
  t->cancel();
  ASSERT_FALSE(t->engine->Stop());
  EXPECT_EQ(Forwarding(), "1\n");
  testsupport::WriteFile("/proc/sys/net/ipv4/ip_forward", "0");
}

// The management service's word alone takes none of the host's routing:
// what a peer's allowed IPs may not name is left out before its connection
// is made, and the rest still serves.
TEST_F(EngineSystem, AllowedIPsThatWouldTakeTheHostsRoutingAreLeftOut) {
  const std::string lan = testnet::UniqueName("ln");
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"link", "add", lan, "type", "veth", "peer", "name",
                                 testnet::UniqueName("lp")},
        {"addr", "add", "10.66.0.1/24", "dev", lan},
        {"link", "set", lan, "up"}}) {
    auto [r, err] = cmd::Exec({"ip", argv, "", false});
    ASSERT_TRUE(!err && r.ExitCode == 0) << r.Stderr;
  }
  EngineConfig c = Settings();
  auto t = testing::MakeEngine(server_->address() + ":10000", c);
  ASSERT_TRUE(t);
  t->engine->SetServers({*ice::ParseURL("stun:198.51.100.7:3478")}, {});
  ASSERT_FALSE(t->engine->Start());

  const std::string other = Register(util::GeneratePrivateKey());
  ASSERT_TRUE(server_->Control("set-addr " + other + " 100.100.9.9/16").ok());
  ASSERT_TRUE(server_
                  ->Control("set-routes " + other +
                            " 0.0.0.0/1,128.0.0.0/1,10.66.0.0/24,198.51.100.0/24,100.100.0.0/16,"
                            "10.67.0.0/24")
                  .ok());
  ASSERT_TRUE(
      server_->Control("push " + c.WgPrivateKey.PublicKey().String() + " add " + other).ok());
  EngineTestPeer internals(*t->engine);
  ASSERT_TRUE(Eventually([&] { return internals.Conn(other) != nullptr; }));
  EXPECT_EQ(internals.Conn(other)->GetConf().ProxyConfig.AllowedIps, "100.100.9.9/32,10.67.0.0/24");
  const std::string left = "left out allowed IP ";
  EXPECT_TRUE(log_.Has("warning",
                       left + "0.0.0.0/1 of peer " + other + ": a default route or half of one"));
  EXPECT_TRUE(log_.Has("warning", left + "10.66.0.0/24 of peer " + other +
                                      ": it overlaps 10.66.0.0/24 (the network of interface " +
                                      lan + ")"));
  EXPECT_TRUE(log_.Has("warning",
                       left + "198.51.100.0/24 of peer " + other +
                           ": it overlaps 198.51.100.7/32 (the address of server 198.51.100.7)"));
  EXPECT_TRUE(log_.Has("warning", left + "100.100.0.0/16 of peer " + other +
                                      ": of the mesh 100.100.0.0/16 only single addresses"));
  t->cancel();
  ASSERT_FALSE(t->engine->Stop());
  // The error is ignored because the namespace, and the link with it, goes when the program ends.
  IgnoreError(cmd::Exec({"ip", {"link", "del", lan}, "", false}).second, "the namespace goes");
}

class RunLoopSystem : public EngineSystem {
 protected:
  // Each call registers a fresh key; port 51831 keeps it apart from the plain engine tests' 51830.
  Config NewConfig() {
    Config c;
    util::Key key = util::GeneratePrivateKey();
    Register(key);
    c.PrivateKey = key.String();
    c.ServerAddr = server_->address();
    c.WgIface = name_;
    c.WgPort = 51831;
    return c;
  }
  static bool Connected(const ContextPtr& ctx) {
    // Connected means the connected status with no error recorded beside it.
    return CtxGetState(ctx)->Status() == std::make_pair(StatusConnected, Error());
  }
};

TEST_F(RunLoopSystem, AttemptRunsTheEngineUntilTheContextEnds) {
  const auto children = Children();
  Config c = NewConfig();
  // The state is attached to the context so the attempt's status and error can be read from it.
  auto [ctx, cancel] = WithCancel(CtxInitState(Background()));
  util::ExponentialBackOff backoff(runClientBackOff());
  Error result = NewError("not returned");
  std::thread attempt(
      [&, ctx = ctx] { result = connectAttempt(ctx, c, *util::ParseKey(c.PrivateKey), backoff); });
  EXPECT_TRUE(Eventually([ctx = ctx] { return Connected(ctx); }));
  EXPECT_TRUE(LinkExists(name_));
  EXPECT_TRUE(log_.Has("info", "Kelm engine started, my IP is: " + c.WgAddr));
  // The attempt filled WgAddr from the management service's answer, which lies in the mesh's
  // 100.100. range.
  EXPECT_EQ(c.WgAddr.rfind("100.100.", 0), 0u);
  cancel();
  attempt.join();
  // The receive task ended with the context and asked for a reconnect,
  // which the next attempt answers with success, the context having ended.
  EXPECT_EQ(result, ErrResetConnection);
  EXPECT_TRUE(log_.Has("info", "stopped KeLm client"));
  EXPECT_FALSE(LinkExists(name_));
  EXPECT_EQ(Children(), children);
  // A further attempt on the ended context returns no error.
  EXPECT_FALSE(connectAttempt(ctx, c, *util::ParseKey(c.PrivateKey), backoff));
}

TEST_F(RunLoopSystem, RunClientEndsWithSuccessAfterTheContextIsCancelled) {
  const auto children = Children();
  Config c = NewConfig();
  auto [ctx, cancel] = WithCancel(CtxInitState(Background()));
  Error result = NewError("not returned");
  std::thread run([&, ctx = ctx] { result = RunClient(ctx, c); });
  EXPECT_TRUE(Eventually([ctx = ctx] { return Connected(ctx); }));
  cancel();
  run.join();
  EXPECT_FALSE(result) << result.Message();
  // After a cancelled run the status is idle and no error is kept.
  EXPECT_EQ(CtxGetState(ctx)->Status(), std::make_pair(StatusIdle, Error()));
  EXPECT_FALSE(LinkExists(name_));
  EXPECT_EQ(Children(), children);
}

// A tunnel address outside the mesh, none at all, or a routing interface
// name that is no interface name fails the attempt before anything is
// made; the attempt is retried as any failed one.
TEST_F(RunLoopSystem, AnswerThatWouldTakeTheHostFailsTheAttempt) {
  // An empty answer with no address, an address outside the mesh, and a routing interface name
  // carrying a wildcard.
  const char* answers[] = {
      R"({})",
      R"({"wgAddr":"10.1.0.7/24"})",
      R"({"wgAddr":"100.100.0.9/16","ifaceName":"eth*"})",
  };
  for (const char* answer : answers) {
    Config c = NewConfig();
    // Preset so that the check below shows a refused answer leaves the config's address untouched.
    c.WgAddr = "100.100.0.1/24";
    // The canned answer serves only the next request to the path; later requests get the server's
    // usual reply.
    ASSERT_TRUE(server_->Control(std::string("answer-once /v1/getWgConf 200 ") + answer).ok());
    ContextPtr ctx = CtxInitState(Background());
    util::ExponentialBackOff backoff(runClientBackOff());
    Error err = connectAttempt(ctx, c, *util::ParseKey(c.PrivateKey), backoff);
    ASSERT_TRUE(err) << answer;
    EXPECT_NE(err.Message().find("of the management service"), std::string::npos) << answer;
    EXPECT_EQ(c.WgAddr, "100.100.0.1/24") << "a refused address is not kept";
    EXPECT_TRUE(log_.Has("error", err.Message())) << answer;
    // The status holder carries the same error the attempt returned and logged.
    EXPECT_EQ(CtxGetState(ctx)->Status().second, err);
    // The attempt failed before anything was made, so no adapter link exists.
    EXPECT_FALSE(LinkExists(name_));
  }
}

}  // namespace
}  // namespace kelm::internal
