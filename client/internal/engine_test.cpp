// The engine without a tunnel: its peer table, its workers, its signal
// messages in and out and the end of its receive task, against the real
// development signal service on a loopback address of the test's own.
#include "client/internal/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "client/internal/status.h"
#include "client/internal/testing/engine_test_peer.h"
#include "client/internal/testing/engine_testing.h"
#include "signal/client/credential.h"
#include "tests/support/loopback.h"
#include "tests/support/threads.h"
#include "tools/devserver/signal_server.h"
#include "util/format.h"
#include "util/version.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;
using signalexchange::Body;
using signalexchange::Message;
using testing::EngineTestPeer;
using testing::Eventually;
using testing::LogFile;
using testing::MakeEngine;
using testing::PlainConfig;
using testing::RemotePeer;

std::string NewPeerKey() { return util::GeneratePrivateKey().PublicKey().String(); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devserver::SignalServer::Start(testsupport::LoopbackIp(0) + ":10000");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  std::unique_ptr<testing::TestEngine> Make(bool ready, EngineConfig config = PlainConfig()) {
    auto t = MakeEngine(server_->address(), std::move(config), !ready);
    EXPECT_TRUE(t);
    return t;
  }

  // Logs first, so that the log outlives the engines.
  LogFile log_;
  std::unique_ptr<devserver::SignalServer> server_;
};

TEST_F(EngineTest, PeerTableKeepsOneConnectionPerKeyAndModReplacesIt) {
  auto t = Make(false);
  EngineTestPeer e(*t->engine);
  const std::string key = NewPeerKey();
  ASSERT_FALSE(e.AddPeer(key, "100.100.0.2/32"));
  std::shared_ptr<peer::Conn> first = e.Conn(key);
  ASSERT_TRUE(first);
  // The same key again changes nothing: no second worker, no new allowed
  // IPs.
  ASSERT_FALSE(e.AddPeer(key, "100.100.0.9/32"));
  EXPECT_EQ(e.Conn(key), first);
  EXPECT_EQ(first->GetConf().ProxyConfig.AllowedIps, "100.100.0.2/32");
  // A key that is no WireGuard key: the parser's error, nothing added.
  Error bad = e.AddPeer("not-a-key", "100.100.0.3/32");
  EXPECT_EQ(bad.Message(), util::ParseKey("not-a-key").error().Message());
  EXPECT_EQ(e.PeerCount(), 1u);
  // An unknown key is removed without complaint.
  EXPECT_FALSE(e.RemovePeer(NewPeerKey()));
  EXPECT_EQ(e.RunningTasks(), 1u);
  EXPECT_TRUE(log_.Has("debug", "creating peer connection " + key));
  EXPECT_TRUE(
      log_.WaitFor("info", "signal client isn't ready, skipping connection attempt " + key));

  // "mod": out and in again. The old worker ends at its next check although
  // the key is back; only the new connection has a worker.
  ASSERT_FALSE(e.ReplacePeer(key, "100.100.0.4/32"));
  EXPECT_NE(e.Conn(key), first);
  const std::string gone = "peer " + key + " doesn't exist anymore, won't retry connection";
  EXPECT_TRUE(log_.WaitFor("debug", gone));
  EXPECT_TRUE(Eventually([&] { return e.RunningTasks() == 1; }));
  EXPECT_EQ(log_.Count("debug", gone), 1u);

  ASSERT_FALSE(e.RemoveAllPeers());
  EXPECT_EQ(e.PeerCount(), 0u);
  EXPECT_TRUE(log_.Has("debug", "removing all peer connections"));
  t->engine->Wait();
  EXPECT_EQ(e.RunningTasks(), 0u);
  EXPECT_EQ(log_.Count("debug", gone), 2u);
}

TEST_F(EngineTest, RandomSourceDrawsTheTimeoutOnceAndEveryPause) {
  std::mutex mu;
  std::vector<int64_t> asked;
  EngineConfig config = PlainConfig();
  config.Random = [&](int64_t n) {
    std::lock_guard l(mu);
    asked.push_back(n);
    return n == 15000 ? n - 1 : 1000;
  };
  auto t = Make(false, config);
  EngineTestPeer e(*t->engine);
  const std::string key = NewPeerKey();
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(e.AddPeer(key, "100.100.0.2/32"));
  std::shared_ptr<peer::Conn> conn = e.Conn(key);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->GetConf().Timeout, 44999ms);
  const std::string skipped = "signal client isn't ready, skipping connection attempt " + key;
  ASSERT_TRUE(log_.WaitFor("info", skipped));
  // The first check comes after 500 ms plus the drawn 1000 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  ASSERT_TRUE(Eventually([&] { return log_.Count("info", skipped) >= 2; }));
  {
    std::lock_guard l(mu);
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0], 15000);  // the time-out, once
    for (size_t i = 1; i < asked.size(); ++i) EXPECT_EQ(asked[i], 1500) << i;
  }
  EXPECT_EQ(conn->GetConf().Timeout, 44999ms);
}

TEST_F(EngineTest, HandleSignalMessageFindsTheSenderAndChecksThePayload) {
  auto t = Make(false);
  EngineTestPeer e(*t->engine);
  const util::Key remote = util::GeneratePrivateKey();
  const std::string sender = remote.PublicKey().String();
  ASSERT_FALSE(e.AddPeer(sender, "100.100.0.2/32"));
  auto message = [&](const std::string& from, int type, const std::string& payload,
                     uint32_t port = 51820) {
    Message m;
    m.set_key(from);
    m.set_remotekey(t->engine->config().WgPrivateKey.PublicKey().String());
    m.mutable_body()->set_type(static_cast<Body::Type>(type));
    m.mutable_body()->set_payload(payload);
    m.mutable_body()->set_wglistenport(port);
    return m;
  };
  auto noPort = [&](uint32_t port) {
    return "wgListenPort " + std::to_string(port) + " of peer " + sender +
           " is not a UDP port (0 to 65535)";
  };
  const std::string stranger = NewPeerKey();
  struct Case {
    const char* what;
    Message msg;
    std::string error;  // empty: success
  } cases[] = {
      {"unknown sender", message(stranger, Body::OFFER, "u:p"),
       "wrongly addressed message " + stranger},
      {"offer without colon", message(sender, Body::OFFER, "up"),
       "error parsing message body payload: \"up\" wgListenPort: 51820"},
      {"answer with two colons", message(sender, Body::ANSWER, "u:p:q"),
       "error parsing message body type: ANSWER payload: \"u:p:q\" wgListenPort: 51820"},
      {"candidate that does not parse", message(sender, Body::CANDIDATE, "garbage"),
       ice::ParseCandidate("garbage").error().Message()},
      {"offer past the last port", message(sender, Body::OFFER, "u:p", 65536), noPort(65536)},
      {"answer far past it", message(sender, Body::ANSWER, "u:p", 4294967295u),
       noPort(4294967295u)},
      {"offer with the last port", message(sender, Body::OFFER, "u:p", 65535), ""},
      {"answer without a port", message(sender, Body::ANSWER, "u:p", 0), ""},
      {"offer nobody waits for", message(sender, Body::OFFER, "u:p"), ""},
      {"answer nobody waits for", message(sender, Body::ANSWER, "u:p"), ""},
      {"candidate", message(sender, Body::CANDIDATE, "1 1 udp 2130706431 10.1.2.3 5000 typ host"),
       ""},
      {"unknown type", message(sender, 7, "whatever"), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e.HandleSignalMessage(c.msg).Message(), c.error.empty() ? "<nil>" : c.error)
        << c.what;
  }
  EXPECT_TRUE(log_.Has("error", "failed on parsing remote candidate garbage -> " +
                                    ice::ParseCandidate("garbage").error().Message()));
}

TEST_F(EngineTest, WorkerOffersAndItsAttemptTakesTheCloseRequest) {
  auto remote = RemotePeer::Connect(server_->address());
  ASSERT_TRUE(remote);
  EngineConfig config = PlainConfig();
  config.WgPort = 51999;
  auto t = Make(true, config);
  EngineTestPeer e(*t->engine);
  auto stun = ice::ParseURL("stun:127.0.0.1:3478");
  auto turn = ice::ParseURL("turn:127.0.0.1:3478");
  ASSERT_TRUE(stun && turn);
  t->engine->SetServers({*stun}, {});
  const std::string key = remote->PublicKey();
  ASSERT_FALSE(e.AddPeer(key, "100.100.0.2/32"));
  std::shared_ptr<peer::Conn> conn = e.Conn(key);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->GetConf().StunTurn.size(), 1u);
  // The worker takes the lists as they are when it makes its attempt.
  t->engine->SetServers({*stun}, {*turn});

  auto offer = remote->Next();
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->key(), t->engine->config().WgPrivateKey.PublicKey().String());
  EXPECT_EQ(offer->remotekey(), key);
  EXPECT_EQ(offer->body().type(), Body::OFFER);
  EXPECT_EQ(offer->body().wglistenport(), 51999u);
  EXPECT_EQ(offer->body().kelmversion(), ProgramVersion);
  auto cred = signal::UnMarshalCredential(*offer);
  ASSERT_TRUE(cred.ok()) << cred.error().Message();
  EXPECT_FALSE(cred->UFrag.empty());
  EXPECT_FALSE(cred->Pwd.empty());
  auto servers = conn->GetConf().StunTurn;
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0].String(), stun->String());
  EXPECT_EQ(servers[1].String(), turn->String());

  // The attempt waits for the remote peer: the removal's close request
  // reaches it, and the worker ends without looking at the table again.
  ASSERT_TRUE(log_.WaitFor(
      "debug", "connection offer sent to peer " + key + ", waiting for the confirmation"));
  // The line comes just before the wait, which lasts 30 s at least.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(e.RemovePeer(key));
  EXPECT_TRUE(Eventually([&] { return e.RunningTasks() == 0; }));
  EXPECT_TRUE(log_.Has("debug", "connection to peer " + key +
                                    " failed: " + peer::NewConnectionClosedError(key).Message()));
  EXPECT_FALSE(log_.Has("debug", "peer " + key + " doesn't exist anymore, won't retry connection"));
}

TEST_F(EngineTest, CandidateAndAnswerMessagesCarryTheirFields) {
  auto remote = RemotePeer::Connect(server_->address());
  ASSERT_TRUE(remote);
  auto t = Make(true);
  const util::Key& mine = t->engine->config().WgPrivateKey;
  const util::Key theirs = remote->key().PublicKey();

  auto candidate = ice::ParseCandidate("1 1 udp 2130706431 10.1.2.3 5000 typ host");
  ASSERT_TRUE(candidate);
  ASSERT_FALSE(signalCandidate(*candidate, *t->signal, mine, theirs));
  auto got = remote->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->key(), mine.PublicKey().String());
  EXPECT_EQ(got->remotekey(), remote->PublicKey());
  EXPECT_EQ(got->body().type(), Body::CANDIDATE);
  EXPECT_EQ(got->body().payload(), candidate->Marshal());
  EXPECT_EQ(got->body().wglistenport(), 0u);
  EXPECT_EQ(got->body().kelmversion(), "");

  peer::OfferAnswer answer{{"uf", "pw"}, 51820, ProgramVersion};
  ASSERT_FALSE(SignalOfferAnswer(answer, mine, theirs, *t->signal, true));
  got = remote->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body().type(), Body::ANSWER);
  EXPECT_EQ(got->body().payload(), "uf:pw");
  EXPECT_EQ(got->body().wglistenport(), 51820u);
  EXPECT_EQ(got->body().kelmversion(), ProgramVersion);

  // A closed client refuses to send, and the caller hears of it.
  ASSERT_FALSE(t->signal->Close());
  EXPECT_EQ(signalCandidate(*candidate, *t->signal, mine, theirs).Message(),
            "no connection to signal");
}

// The receive task ends when its loop does: the run loop is told to
// reconnect and the engine's context ends.
TEST_F(EngineTest, EndOfTheReceiveLoopRecordsResetAndCancels) {
  for (bool closeClient : {true, false}) {
    auto t = Make(true);
    EngineTestPeer e(*t->engine);
    ASSERT_FALSE(e.ReceiveSignalEvents());
    EXPECT_TRUE(t->signal->StreamConnected());
    EXPECT_EQ(CtxGetState(t->ctx)->Status().second, Error());
    if (closeClient) {
      ASSERT_FALSE(t->signal->Close());  // the connection is shut down
    } else {
      t->cancel();  // as when the run loop's context is cancelled
    }
    EXPECT_TRUE(t->ctx->WaitFor(20s)) << closeClient;
    EXPECT_TRUE(Eventually([&] { return e.RunningTasks() == 0; }));
    EXPECT_EQ(CtxGetState(t->ctx)->Status().second, ErrResetConnection) << closeClient;
  }
}

// One peer floods the member with CANDIDATE messages through the signal
// service: the member's threads stay bounded, and its connection to
// another peer goes on as before (its answer is taken, the attempt
// connects and sends this side's candidates).
TEST_F(EngineTest, CandidateFloodFromOnePeerLeavesTheOtherConnectionAlone) {
  auto flooder = RemotePeer::Connect(server_->address());
  auto other = RemotePeer::Connect(server_->address());
  ASSERT_TRUE(flooder && other);
  EngineConfig config = PlainConfig();
  // The longest time-out for the offer's answer, the shortest pauses.
  config.Random = [](int64_t n) { return n == 15000 ? n - 1 : 0; };
  auto t = Make(true, config);
  Engine& e = *t->engine;
  testing::EngineTestPeer inner(e);
  const std::string mine = e.config().WgPrivateKey.PublicKey().String();
  ASSERT_FALSE(inner.ReceiveSignalEvents());
  ASSERT_FALSE(inner.AddPeer(flooder->PublicKey(), "100.100.0.2/32"));
  ASSERT_FALSE(inner.AddPeer(other->PublicKey(), "100.100.0.3/32"));
  std::shared_ptr<peer::Conn> otherConn = inner.Conn(other->PublicKey());
  ASSERT_TRUE(otherConn);
  // Both attempts have sent their offers and wait for an answer.
  for (RemotePeer* p : {flooder.get(), other.get()}) {
    auto offer = p->Next();
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->body().type(), Body::OFFER);
    ASSERT_TRUE(log_.WaitFor("debug", "connection offer sent to peer " + p->PublicKey() +
                                          ", waiting for the confirmation"));
  }
  const size_t tasks = inner.RunningTasks();

  constexpr int kCandidates = 10000;
  constexpr int kSenders = 4;
  const size_t before = testsupport::ThreadCount();
  std::atomic<size_t> most{before};
  std::atomic<bool> flooding{true};
  std::thread sampler([&] {
    while (flooding) {
      size_t now = testsupport::ThreadCount();
      if (now > most) most = now;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> failed{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = s; i < kCandidates; i += kSenders) {
        Message m;
        m.set_key(flooder->PublicKey());
        m.set_remotekey(mine);
        m.mutable_body()->set_type(Body::CANDIDATE);
        m.mutable_body()->set_payload(
            util::Sprintf("1 1 udp 2130706431 127.0.0.1 %d typ host", 1024 + i));
        if (flooder->Send(m)) ++failed;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failed, 0);
  // Every message has reached the member's connection.
  const std::string handled = "OnRemoteCandidate from peer " + flooder->PublicKey() + " -> ";
  EXPECT_TRUE(Eventually([&] {
    const std::string text = log_.Text();
    size_t n = 0;
    for (size_t at = text.find(handled); at != std::string::npos; at = text.find(handled, at + 1)) {
      ++n;
    }
    return n == kCandidates;
  }));
  flooding = false;
  sampler.join();
  // The senders and the sampler are the test's own; beyond them only a
  // queue's worker and the RPC library's own threads may come.
  EXPECT_LE(most.load(), before + kSenders + 1 + 16) << "before: " << before;

  // The other connection: the same object, its worker still there, and its
  // attempt takes the answer.
  EXPECT_EQ(inner.RunningTasks(), tasks);
  EXPECT_EQ(inner.Conn(other->PublicKey()), otherConn);
  Message answer =
      signal::MarshalCredential(other->key(), 51820, e.config().WgPrivateKey.PublicKey(),
                                {"ufragufragufrag1", "pwdpwdpwdpwdpwdpwdpwdpwd"}, Body::ANSWER);
  ASSERT_FALSE(other->Send(answer));
  EXPECT_TRUE(log_.WaitFor("debug", "received connection confirmation from peer " +
                                        other->PublicKey() + " running version " + ProgramVersion +
                                        " and with remote " + "WireGuard listen port 51820"));
  EXPECT_TRUE(Eventually([&] { return otherConn->Status() == peer::StatusConnecting; }));
  auto candidate = other->Next();
  ASSERT_TRUE(candidate);
  EXPECT_EQ(candidate->body().type(), Body::CANDIDATE);
}

// More attempts connect ICE at once than the connections' pool has
// threads (each peer answers, but sends no candidate, so ICE goes on until
// its failed time-out): the other connections' waits go on as usual, and a
// close request reaches an attempt that waits for its peer's answer at
// once.
TEST_F(EngineTest, SlowConnectsHoldUpNoOtherWait) {
  constexpr int kSlow = 24;  // well more than the pool's 16 threads
  std::vector<std::unique_ptr<RemotePeer>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(RemotePeer::Connect(server_->address()));
    ASSERT_TRUE(slow.back());
  }
  auto quiet = RemotePeer::Connect(server_->address());
  ASSERT_TRUE(quiet);
  EngineConfig config = PlainConfig();
  // The longest time-out, the shortest pauses.
  config.Random = [](int64_t n) { return n == 15000 ? n - 1 : 0; };
  auto t = Make(true, config);
  Engine& e = *t->engine;
  EngineTestPeer inner(e);
  const util::Key mine = e.config().WgPrivateKey.PublicKey();
  ASSERT_FALSE(inner.ReceiveSignalEvents());
  std::atomic<bool> answering{true};
  std::vector<std::thread> answerers;
  for (auto& p : slow) {
    answerers.emplace_back([&answering, &mine, p = p.get()] {
      while (answering) {
        auto m = p->Next(200ms);
        if (!m || m->body().type() != Body::OFFER) continue;
        (void)p->Send(signal::MarshalCredential(
            p->key(), 51820, mine, {"ufragufragufrag1", "pwdpwdpwdpwdpwdpwdpwdpwd"}, Body::ANSWER));
      }
    });
  }
  for (auto& p : slow) ASSERT_FALSE(inner.AddPeer(p->PublicKey(), "100.100.0.2/32"));
  ASSERT_FALSE(inner.AddPeer(quiet->PublicKey(), "100.100.0.3/32"));
  auto connecting = [&] {
    int n = 0;
    for (auto& p : slow) n += inner.Conn(p->PublicKey())->Status() == peer::StatusConnecting;
    return n;
  };
  // An answer that comes before its attempt waits is lost (and that
  // attempt waits out its time-out), so not every one need connect: more
  // than the pool has threads must.
  EXPECT_TRUE(Eventually([&] { return connecting() > 16; }, 10s)) << connecting();
  ASSERT_TRUE(log_.WaitFor("debug", "connection offer sent to peer " + quiet->PublicKey() +
                                        ", waiting for the confirmation"));
  std::this_thread::sleep_for(100ms);
  // Every slow attempt is still connecting (its ICE fails only after 6 s
  // without progress), and the quiet one's wait takes the close request.
  auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(inner.RemovePeer(quiet->PublicKey()));
  EXPECT_TRUE(log_.WaitFor("debug",
                           "connection to peer " + quiet->PublicKey() + " failed: " +
                               peer::NewConnectionClosedError(quiet->PublicKey()).Message(),
                           5s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  answering = false;
  for (auto& a : answerers) a.join();
}

}  // namespace
}  // namespace kelm::internal
