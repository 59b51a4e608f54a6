// The management polling and the run loop's attempt against the real
// development server (management over HTTPS on port 443, so as root, and
// the signal service) on a loopback address of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <thread>

#include "client/internal/engine.h"
#include "client/internal/management.h"
#include "client/internal/run_loop.h"
#include "client/internal/status.h"
#include "client/internal/testing/engine_test_peer.h"
#include "client/internal/testing/engine_testing.h"
#include "ice/url.h"
#include "signal/client/credential.h"
#include "tests/support/devserver.h"
#include "tests/support/loopback.h"
#include "tests/support/threads.h"
#include "util/format.h"
#include "util/status_error.h"
#include "util/version.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;
using testing::EngineTestPeer;
using testing::Eventually;
using testing::LogFile;
using testsupport::DevServer;

class AgainstDevServer : public ::testing::Test {
 protected:
  void Start(testsupport::DevServerOptions options) {
    options.setup_keys = {"K1"};
    auto s = DevServer::Start(options);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_EQ(setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1), 0);
  }

  std::string Register(const util::Key& priv) { return testing::Register(*server_, priv); }
  std::string RegisterNew() { return Register(util::GeneratePrivateKey()); }

  void Control(const std::string& line) {
    auto r = server_->Control(line);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_EQ(*r, "ok") << line;
  }

  // The allowed IPs the server gives a registered peer.
  std::string AllowedIps(const std::string& pub) {
    auto r = server_->Control("peers");
    EXPECT_TRUE(r.ok());
    auto list = ParseAnswer("{\"peers\":" + r->substr(3) + "}");
    for (const auto& p : MemberList(*list, "peers")) {
      if (MemberText(p, "pubkey") == pub) return MemberText(p, "allowedips");
    }
    return "";
  }

  // A polling engine that makes no connection attempts (its signal client
  // is closed, so never ready).
  std::unique_ptr<testing::TestEngine> PollingEngine() {
    EngineConfig c = testing::PlainConfig();
    c.ServerAddr = server_->address();
    own_ = Register(c.WgPrivateKey);
    auto t = testing::MakeEngine(server_->address() + ":10000", c, true);
    EXPECT_TRUE(t);
    return t;
  }

  // The connection under key, or none.
  static std::shared_ptr<peer::Conn> Find(Engine& e, const std::string& key) {
    return EngineTestPeer(e).Conn(key);
  }

  LogFile log_;
  std::unique_ptr<DevServer> server_;
  std::string own_;
};

using Polling = AgainstDevServer;

TEST_F(Polling, FullListThenUpdatesChangeTheTableAsTheySay) {
  Start({.sync_timeout_seconds = 1});
  const std::string b = RegisterNew(), c = RegisterNew();
  auto t = PollingEngine();
  Engine& e = *t->engine;
  ASSERT_FALSE(EngineTestPeer(e).ReceiveManagementEvents());
  EXPECT_TRUE(log_.Has("debug", "connecting to Management Service updates stream"));
  ASSERT_TRUE(Eventually([&] { return Find(e, b) && Find(e, c); }));
  EXPECT_EQ(Find(e, b)->GetConf().ProxyConfig.AllowedIps, AllowedIps(b));
  const auto firstB = Find(e, b);

  // Updates the server pushes.
  const std::string d = RegisterNew();
  Control("push " + own_ + " add " + d);
  ASSERT_TRUE(Eventually([&] { return Find(e, d) != nullptr; }));
  EXPECT_TRUE(log_.WaitFor("info", "addNewPeer: " + d + " " + AllowedIps(d)));
  Control("push " + own_ + " del " + c);
  ASSERT_TRUE(Eventually([&] { return Find(e, c) == nullptr; }));

  // Answers as a service might write them, one at a time.
  const std::string f = util::GeneratePrivateKey().PublicKey().String();
  const std::string g = util::GeneratePrivateKey().PublicKey().String();
  const std::string h = util::GeneratePrivateKey().PublicKey().String();
  auto record = [](const std::string& key, const std::string& ips) {
    return "{\"pubkey\":\"" + key + "\",\"allowedips\":\"" + ips + "\"}";
  };
  struct Case {
    const char* what;
    std::string answer;
    std::function<bool()> done;  // the table as the answer leaves it
  } cases[] = {
      {"an op in capitals changes nothing",
       "{\"op\":\"ADD\",\"peers\":[" + record(f, "100.100.0.9/32") + "]}",
       [&] {
         return log_.Has("info", "received peers updates: {\"op\":\"ADD\",\"peers\":[" +
                                     record(f, "100.100.0.9/32") + "]}") &&
                !Find(e, f);
       }},
      {"one record, not a list", "{\"op\":\"add\",\"peers\":" + record(f, "100.100.0.9/32") + "}",
       [&] { return Find(e, f) && log_.Has("info", "addNewPeer: " + f + " 100.100.0.9/32"); }},
      {"a record without allowed IPs", "{\"op\":\"add\",\"peers\":[{\"pubkey\":\"" + g + "\"}]}",
       [&] {
         return Find(e, g) && Find(e, g)->GetConf().ProxyConfig.AllowedIps.empty() &&
                log_.Has("info", "addNewPeer: " + g + " ");
       }},
      {"a key that does not parse", "{\"op\":\"add\",\"peers\":[" + record("bogus", "x") + "]}",
       [&] {
         return log_.Has("info",
                         "failed to add peer: " + util::ParseKey("bogus").error().Message()) &&
                log_.Has("info", "addNewPeer: bogus x");
       }},
      {"add of a known key keeps its connection",
       "{\"op\":\"add\",\"peers\":[" + record(b, "100.100.0.99/32") + "]}",
       [&] {
         return log_.Has("info", "addNewPeer: " + b + " 100.100.0.99/32") && Find(e, b) == firstB &&
                firstB->GetConf().ProxyConfig.AllowedIps == AllowedIps(b);
       }},
      {"mod of an unknown key adds it",
       "{\"op\":\"mod\",\"peers\":[" + record(h, "100.100.0.7/32") + "]}",
       [&] { return Find(e, h) != nullptr; }},
      {"mod replaces the connection",
       "{\"op\":\"mod\",\"peers\":[" + record(b, "100.100.0.98/32") + "]}",
       [&] {
         auto now = Find(e, b);
         return now && now != firstB && now->GetConf().ProxyConfig.AllowedIps == "100.100.0.98/32";
       }},
      {"an answer that is not JSON", "not json",
       [&] {
         return log_.Has("info", "failed to receive peers updates from Management Service: " +
                                     ParseAnswer("not json").error().Message());
       }},
  };
  for (const auto& k : cases) {
    Control("answer-once /v1/syncPeers 200 " + k.answer);
    EXPECT_TRUE(Eventually(k.done)) << k.what;
  }
  EXPECT_FALSE(Find(e, "bogus"));

  // "none" changes nothing and writes no line (given time for the
  // answer to be taken and the next request to be held).
  const std::string none = "{\"op\":\"none\",\"peers\":[" + record(f + "x", "1.2.3.4/32") + "]}";
  Control("answer-once /v1/syncPeers 200 " + none);
  std::this_thread::sleep_for(3s);
  EXPECT_FALSE(Find(e, f + "x"));
  EXPECT_EQ(log_.Text().find("\\\"op\\\":\\\"none\\\""), std::string::npos);
}

TEST_F(Polling, FailedFullListGoesOnWithTheUpdates) {
  Start({.sync_timeout_seconds = 30});
  auto t = PollingEngine();
  Engine& e = *t->engine;
  const std::string b = RegisterNew();
  Control("answer-once /v1/getAllPeers 200 [1,2]");
  ASSERT_FALSE(EngineTestPeer(e).ReceiveManagementEvents());
  EXPECT_TRUE(log_.WaitFor("info", "failed to get all peers from Management Service: " +
                                       ParseAnswer("[1,2]").error().Message()));
  // The first update request is held already; a push answers it.
  std::this_thread::sleep_for(500ms);
  Control("push " + own_ + " add " + b);
  EXPECT_TRUE(Eventually([&] { return Find(e, b) != nullptr; }, 5s));
}

TEST_F(Polling, AnswerAfterStopChangesNothingAndTheTaskEnds) {
  Start({.sync_timeout_seconds = 30});
  const std::string a = RegisterNew();
  auto t = PollingEngine();
  Engine& e = *t->engine;
  ASSERT_FALSE(EngineTestPeer(e).ReceiveManagementEvents());
  // Once the full list is in, the first update request follows and is
  // held.
  ASSERT_TRUE(Eventually([&] { return Find(e, a) != nullptr; }));
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(e.Stop());
  const std::string b = RegisterNew();
  Control("push " + own_ + " add " + b);
  EXPECT_TRUE(log_.WaitFor("debug", "stopped receiving updates from Management Service"));
  EXPECT_NE(log_.Text().find("received peers updates: "), std::string::npos);
  EXPECT_FALSE(Find(e, b));
  EXPECT_TRUE(Eventually([&] { return EngineTestPeer(e).RunningTasks() == 0; }));
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

using Scale = AgainstDevServer;

// A member whose service lists a thousand members that never come online
// beside one that does: every absent one has its worker and its attempts,
// yet the process holds a bounded number of threads and descriptors more
// than before the list came, and the real peer's offer and answer go
// through as usual.
TEST_F(Scale, ThousandAbsentMembersCostBoundedThreadsAndDescriptors) {
  constexpr int kAbsent = 1000;
  Start({.sync_timeout_seconds = 30});
  auto remote = testing::RemotePeer::Connect(server_->address() + ":10000");
  ASSERT_TRUE(remote);
  Register(remote->key());
  EngineConfig c = testing::PlainConfig();
  c.ServerAddr = server_->address();
  own_ = Register(c.WgPrivateKey);
  auto t = testing::MakeEngine(server_->address() + ":10000", c);
  ASSERT_TRUE(t);
  Engine& e = *t->engine;
  EngineTestPeer inner(e);
  ASSERT_FALSE(inner.ReceiveSignalEvents());
  Control(util::Sprintf("add-absent %d", kAbsent));
  const size_t threadsBefore = testsupport::ThreadCount();
  const size_t fdsBefore = testsupport::OpenDescriptors();

  ASSERT_FALSE(inner.ReceiveManagementEvents());
  ASSERT_TRUE(Eventually([&] { return inner.PeerCount() == kAbsent + 1; }));
  // Every attempt has sent its offer and waits for the remote peer.
  const std::string offered = "connection offer sent to peer ";
  ASSERT_TRUE(Eventually([&] { return Occurrences(log_.Text(), offered) >= kAbsent + 1; }, 60s));
  size_t threads = 0;
  size_t fds = 0;
  for (int i = 0; i < 40; ++i) {
    threads = std::max(threads, testsupport::ThreadCount());
    fds = std::max(fds, testsupport::OpenDescriptors());
    std::this_thread::sleep_for(50ms);
  }
  // The bounds are wide: a thread or a descriptor per absent member would
  // pass them many times over.
  EXPECT_LE(threads, threadsBefore + 40) << "before: " << threadsBefore;
  EXPECT_LE(fds, fdsBefore + 64) << "before: " << fdsBefore;
  EXPECT_EQ(inner.RunningTasks(), kAbsent + 1 + 2u);

  // The real peer: its offer came, and the answer to it is taken.
  std::optional<signalexchange::Message> offer;
  do {
    offer = remote->Next();
  } while (offer && offer->body().type() != signalexchange::Body::OFFER);
  ASSERT_TRUE(offer);
  signalexchange::Message answer = signal::MarshalCredential(
      remote->key(), 51820, c.WgPrivateKey.PublicKey(),
      {"ufragufragufrag1", "pwdpwdpwdpwdpwdpwdpwdpwd"}, signalexchange::Body::ANSWER);
  ASSERT_FALSE(remote->Send(answer));
  EXPECT_TRUE(log_.WaitFor("debug", "received connection confirmation from peer " +
                                        remote->PublicKey() + " running version " + ProgramVersion +
                                        " and with remote WireGuard listen port "
                                        "51820"));

  // Every worker ends after the stop, and the counts come back.
  ASSERT_FALSE(e.Stop());
  e.Wait();
  EXPECT_EQ(inner.RunningTasks(), 0u);
  EXPECT_LE(testsupport::ThreadCount(), threadsBefore + 40);
}

// An attempt bound to ctx, until its engine would start.
class Attempt : public AgainstDevServer {
 protected:
  Config NewConfig() {
    Config c;
    util::Key key = util::GeneratePrivateKey();
    c.PrivateKey = key.String();
    c.ServerAddr = server_->address();
    c.WgIface = "wt-never";
    c.WgAddr = "100.100.9.9/24";
    c.WgPort = 51820;
    return c;
  }
  Error Run(Config& c) {
    ctx_ = CtxInitState(Background());
    util::ExponentialBackOff backoff(runClientBackOff());
    return connectAttempt(ctx_, c, *util::ParseKey(c.PrivateKey), backoff);
  }
  void ExpectFailure(Config& c, const std::string& text) {
    Error err = Run(c);
    EXPECT_EQ(err.Message(), text);
    EXPECT_TRUE(log_.Has("error", text)) << text;
    EXPECT_EQ(CtxGetState(ctx_)->Status().second, err);
  }
  ContextPtr ctx_;
};

TEST_F(Attempt, EachFailingStepFailsTheAttemptWithItsText) {
  Start({});
  Config c = NewConfig();
  ExpectFailure(c, "Peer unregistered: peer is not registered");
  EXPECT_EQ(c.WgAddr, "100.100.9.9/24");

  Register(*util::ParseKey(c.PrivateKey));
  for (const char* answer : {"{\"err\":\"\"}", "{\"err\":null,\"wgAddr\":\"100.100.0.5/16\"}"}) {
    Control(std::string("answer-once /v1/getWgConf 200 ") + answer);
    ExpectFailure(c, "Peer unregistered: ");
  }
  Control("answer-once /v1/getTurns 200 {\"err\":\"no relay for you\"}");
  ExpectFailure(c, "No turns found: no relay for you");
  // The address of the answer replaced the one in memory.
  EXPECT_EQ(c.WgAddr.rfind("100.100.", 0), 0u);
  EXPECT_NE(c.WgAddr, "100.100.9.9/24");

  // One URL that does not parse fails the whole list.
  Control(
      R"(set-turns [{"url":"stun:127.0.0.1:3478"},{"url":"stun:127.0.0.1:99999"},{"url":"turn:127.0.0.1:3478","username":"u","password":"p"}])");
  ExpectFailure(c, ice::ParseURL("stun:127.0.0.1:99999").error().Message());

  c.PreSharedKey = "not a key";
  ExpectFailure(c, util::ParseKey("not a key").error().Message());
}

TEST_F(Attempt, SignalThatCannotBeReachedIsAFailedPrecondition) {
  Start({.signal_address = testsupport::LoopbackIp(2) + ":10000"});
  Config c = NewConfig();
  Register(*util::ParseKey(c.PrivateKey));
  Error err = Run(c);
  EXPECT_EQ(util::StatusCodeOf(err), util::StatusCode::FailedPrecondition);
  EXPECT_EQ(err.Message().rfind("rpc error: code = FailedPrecondition desc = failed connecting to "
                                "Signal Service : ",
                                0),
            0u)
      << err.Message();
  EXPECT_TRUE(log_.Has("error", err.Message()));
  EXPECT_EQ(CtxGetState(ctx_)->Status().second, err);
}

}  // namespace
}  // namespace kelm::internal
