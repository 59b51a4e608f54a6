// Two agents in one process, on loopback, swapping their candidates
// directly.
#include "ice/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ice/testing/turn_server.h"
#include "util/format.h"
#include "util/task_group.h"

namespace kelm::ice {
namespace {

using namespace std::chrono_literals;

// One side: its agent and what its handlers saw.
struct Side {
  std::shared_ptr<Agent> agent;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionState> states;
  std::vector<Candidate> candidates;
  bool gathering_done = false;
  std::optional<CandidatePair> pair;

  bool WaitState(ConnectionState s, std::chrono::milliseconds timeout) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, [&] {
      return std::find(states.begin(), states.end(), s) != states.end();
    });
  }
};

AgentConfig LoopbackConfig() {
  AgentConfig config;
  config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  return config;
}

class AgentPair : public ::testing::Test {
 protected:
  void Make(AgentConfig ca, AgentConfig cb, bool forward = true) {
    Wire(a_, std::move(ca), &b_, forward);
    Wire(b_, std::move(cb), &a_, forward);
  }

  void Wire(Side& side, AgentConfig config, Side* other, bool forward) {
    auto agent = NewAgent(std::move(config));
    ASSERT_TRUE(agent.ok()) << agent.error().Message();
    side.agent = *agent;
    side.agent->OnCandidate([this, &side, other, forward](const std::optional<Candidate>& c) {
      std::lock_guard l(side.mu);
      if (!c) {
        side.gathering_done = true;
      } else {
        side.candidates.push_back(*c);
        if (forward) {
          // As a connection does: each candidate on a task of its own,
          // through its text form.
          std::string text = c->Marshal();
          tasks_.Go([other, text] {
            auto parsed = ParseCandidate(text);
            ASSERT_TRUE(parsed.ok());
            EXPECT_TRUE(other->agent->AddRemoteCandidate(*parsed).ok());
          });
        }
      }
      side.cv.notify_all();
    });
    side.agent->OnConnectionStateChange([&side](ConnectionState s) {
      std::lock_guard l(side.mu);
      side.states.push_back(s);
      side.cv.notify_all();
    });
    side.agent->OnSelectedCandidatePairChange([&side](const Candidate& l, const Candidate& r) {
      std::lock_guard g(side.mu);
      side.pair = CandidatePair{l, r};
    });
  }

  // A dials, B accepts; both connections.
  std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Connect() {
    auto ca = a_.agent->GetLocalUserCredentials();
    auto cb = b_.agent->GetLocalUserCredentials();
    EXPECT_TRUE(ca.ok() && cb.ok());
    EXPECT_TRUE(a_.agent->GatherCandidates().ok());
    EXPECT_TRUE(b_.agent->GatherCandidates().ok());
    auto accepted = std::async(std::launch::async, [&] {
      return b_.agent->Accept(Background(), ca->first, ca->second);
    });
    auto dialed = a_.agent->Dial(Background(), cb->first, cb->second);
    auto acc = accepted.get();
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
    EXPECT_TRUE(acc.ok()) << acc.error().Message();
    if (!dialed.ok() || !acc.ok()) return {};
    return {*dialed, *acc};
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->agent) {
        EXPECT_TRUE(s->agent->Close().ok());
      }
    }
    tasks_.Wait();
  }

  util::TaskGroup tasks_;
  Side a_, b_;
};

void ExpectDatagram(Conn& from, Conn& to, const std::string& text) {
  ASSERT_TRUE(from.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()).ok());
  uint8_t buf[1500];
  auto n = to.Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), text);
}

TEST_F(AgentPair, ConnectsAndCarriesDatagramsBothWays) {
  Make(LoopbackConfig(), LoopbackConfig());
  auto [ca, cb] = Connect();
  ASSERT_TRUE(ca && cb);

  ExpectDatagram(*ca, *cb, "from the dialling side");
  ExpectDatagram(*cb, *ca, "from the accepting side");
  ExpectDatagram(*ca, *cb, std::string(1400, 'x'));

  // The two ends agree on the path, which is loopback host to host.
  EXPECT_EQ(ca->LocalAddr().Address, cb->RemoteAddr().Address);
  EXPECT_EQ(ca->RemoteAddr().Address, cb->LocalAddr().Address);
  EXPECT_EQ(ca->LocalAddr().Network, "udp");
  EXPECT_EQ(ca->LocalAddr().Address.rfind("127.0.0.1:", 0), 0u);
  auto pair = a_.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->Local.Type, CandidateType::Host);
  EXPECT_EQ(pair->Remote.Type, CandidateType::Host);
  EXPECT_EQ(util::Sprintf("%s:%d", pair->Remote.Address, pair->Remote.Port),
            ca->RemoteAddr().Address);

  std::lock_guard l(a_.mu);
  ASSERT_FALSE(a_.candidates.empty());
  for (const auto& c : a_.candidates) EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_TRUE(a_.gathering_done);
  EXPECT_TRUE(a_.pair.has_value());
  ASSERT_FALSE(a_.states.empty());
  EXPECT_EQ(a_.states.front(), ConnectionState::Checking);
}

TEST_F(AgentPair, CredentialsAreFreshAndIceChars) {
  Make(LoopbackConfig(), LoopbackConfig());
  auto ca = a_.agent->GetLocalUserCredentials();
  auto cb = b_.agent->GetLocalUserCredentials();
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_NE(ca->first, cb->first);
  EXPECT_GE(ca->first.size(), 4u);
  EXPECT_GE(ca->second.size(), 22u);
  EXPECT_EQ(ca->first.find(':'), std::string::npos);
  EXPECT_EQ(ca->second.find(':'), std::string::npos);
}

TEST_F(AgentPair, CloseEndsPendingReadsAndLaterCalls) {
  Make(LoopbackConfig(), LoopbackConfig());
  auto [ca, cb] = Connect();
  ASSERT_TRUE(ca && cb);
  auto reading = std::async(std::launch::async, [c = cb] {
    uint8_t buf[1500];
    return c->Read(buf, sizeof buf);
  });
  EXPECT_EQ(reading.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(b_.agent->Close().ok());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto n = reading.get();
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), ErrClosed);

  uint8_t buf[16] = {};
  EXPECT_EQ(cb->Read(buf, sizeof buf).error(), ErrClosed);
  EXPECT_EQ(cb->Write(buf, sizeof buf).error(), ErrClosed);
  EXPECT_EQ(b_.agent->AddRemoteCandidate(a_.candidates.front()), ErrClosed);
  EXPECT_TRUE(b_.agent->Close().ok());
  EXPECT_TRUE(b_.WaitState(ConnectionState::Closed, 0ms));
}

TEST_F(AgentPair, VanishedPeerIsReportedFailed) {
  Make(LoopbackConfig(), LoopbackConfig());
  auto [ca, cb] = Connect();
  ASSERT_TRUE(ca && cb);
  ExpectDatagram(*ca, *cb, "ping");
  auto vanished = std::chrono::steady_clock::now();
  ASSERT_TRUE(b_.agent->Close().ok());
  // Consent freshness notices within about ten seconds; the bound here
  // only keeps a broken build from hanging.
  EXPECT_TRUE(a_.WaitState(ConnectionState::Failed, 30s));
  auto took = std::chrono::steady_clock::now() - vanished;
  std::printf("vanished peer reported after %s\n",
              util::DurationString(std::chrono::duration_cast<std::chrono::milliseconds>(took)).c_str());
}

TEST_F(AgentPair, NoRemoteCandidatesFailsAfterFailedTimeout) {
  AgentConfig quick = LoopbackConfig();
  quick.FailedTimeout = 1s;
  Make(quick, LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto cb = b_.agent->GetLocalUserCredentials();
  auto dialed = a_.agent->Dial(Background(), cb->first, cb->second);
  ASSERT_FALSE(dialed.ok());
  // The state change is reported on the agent's own thread, which may run
  // a moment after the dial has returned.
  EXPECT_TRUE(a_.WaitState(ConnectionState::Failed, 5s));
}

TEST_F(AgentPair, DialEndsWithItsContext) {
  Make(LoopbackConfig(), LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto dialed = a_.agent->Dial(ctx, "remoteufrag", "remotepasswordremotepassword");
  canceller.join();
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error(), ErrCanceled);
}

TEST_F(AgentPair, CloseEndsDial) {
  Make(LoopbackConfig(), LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto dialing = std::async(std::launch::async, [this] {
    return a_.agent->Dial(Background(), "remoteufrag", "remotepasswordremotepassword");
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a_.agent->Close().ok());
  auto dialed = dialing.get();
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error(), ErrClosed);
}

TEST_F(AgentPair, FilterDecidesTheAddresses) {
  std::vector<std::string> asked;
  AgentConfig none;
  none.InterfaceFilter = [&asked](const std::string& name) {
    asked.push_back(name);
    return false;
  };
  Make(none, LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto cb = b_.agent->GetLocalUserCredentials();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  (void)a_.agent->Dial(ctx, cb->first, cb->second);
  std::lock_guard l(a_.mu);
  EXPECT_TRUE(a_.gathering_done);
  EXPECT_TRUE(a_.candidates.empty());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "lo"), asked.end());
}

TEST_F(AgentPair, RemoteCandidatesThatCannotBeUsedAreRefused) {
  Make(LoopbackConfig(), LoopbackConfig(), /*forward=*/false);
  auto cb = b_.agent->GetLocalUserCredentials();
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto [ctx, cancel] = WithCancel(Background());
  auto dialing = std::async(std::launch::async, [&] { return a_.agent->Dial(ctx, cb->first, cb->second); });
  std::this_thread::sleep_for(50ms);
  for (const char* text : {"1 1 udp 2130706431 0a1b2c3d.local 5000 typ host",
                           "1 1 udp 2130706431 2001:db8::1 5000 typ host",
                           "1 1 tcp 2130706431 127.0.0.1 5000 typ host",
                           "1 2 udp 2130706431 127.0.0.1 5000 typ host"}) {
    SCOPED_TRACE(text);
    auto c = ParseCandidate(text);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(a_.agent->AddRemoteCandidate(*c).ok());
  }
  cancel();
  EXPECT_FALSE(dialing.get().ok());
}

// Through a real TURN server, relay candidates only.
TEST_F(AgentPair, ConnectsThroughTurnRelay) {
  std::string ip = util::Sprintf("127.%d.%d.1", 100 + getpid() % 100, getpid() / 100 % 250 + 1);
  auto turn = testing::TurnServer::Start(ip, 3478, "kelm", "secret");
  ASSERT_TRUE(turn.ok()) << turn.error().Message();
  auto relayOnly = [&] {
    AgentConfig c = LoopbackConfig();
    auto url = ParseURL(util::Sprintf("turn:%s:3478?transport=udp", ip));
    EXPECT_TRUE(url.ok());
    url->Username = "kelm";
    url->Password = "secret";
    c.Urls = {*url};
    c.CandidateTypes = {CandidateType::Relay};
    return c;
  };
  Make(relayOnly(), relayOnly());
  auto [ca, cb] = Connect();
  ASSERT_TRUE(ca && cb);
  ExpectDatagram(*ca, *cb, "relayed one way");
  ExpectDatagram(*cb, *ca, "relayed the other way");
  auto pair = a_.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->Local.Type, CandidateType::Relay);
  EXPECT_EQ(pair->Remote.Type, CandidateType::Relay);
  EXPECT_EQ(pair->Local.Address, ip);
  std::lock_guard l(a_.mu);
  for (const auto& c : a_.candidates) EXPECT_EQ(c.Type, CandidateType::Relay) << c.Marshal();
}

}  // namespace
}  // namespace kelm::ice
