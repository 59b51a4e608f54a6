// Two agents in one process swapping their candidates directly, for the
// agent's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ice/agent.h"
#include "ice/testing/inbox.h"
#include "util/mutex.h"
#include "util/task_group.h"
#include "util/thread_annotations.h"

namespace kelm::ice {
namespace {

using namespace std::chrono_literals;

// One side: its agent and what its handlers saw.
struct Side {
  // Set by AgentPair::Wire. The agent's handlers fill the guarded fields from its own threads, and
  // tests read them under mu.
  std::shared_ptr<Agent> agent;
  util::Mutex mu;
  util::CondVar cv;
  // Every reported state in order, so WaitState still finds a state after later ones have followed
  // it.
  std::vector<ConnectionState> states KELM_GUARDED_BY(mu);
  std::vector<Candidate> candidates KELM_GUARDED_BY(mu);
  // Set when the candidate handler is called with no candidate.
  bool gathering_done KELM_GUARDED_BY(mu) = false;
  std::optional<CandidatePair> pair KELM_GUARDED_BY(mu);

  // Whether done() holds within the time; done runs under mu.
  template <class Done>
  bool WaitFor(std::chrono::milliseconds timeout, Done done) KELM_REQUIRES(mu) {
    // One deadline for the whole wait, so wakeups for other changes do not lengthen it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      // On time-out the predicate is checked once more, since it may have turned true as the wait
      // ended.
      if (cv.WaitUntil(mu, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }

  // With a zero timeout this only checks the states already seen.
  bool WaitState(ConnectionState s, std::chrono::milliseconds timeout) KELM_EXCLUDES(mu) {
    util::MutexLock l(mu);
    return WaitFor(timeout, [&]() KELM_REQUIRES(mu) {
      return std::find(states.begin(), states.end(), s) != states.end();
    });
  }
  // Unlike WaitState the caller holds mu, so it can read candidates in the same critical section.
  bool WaitGatheringDone(std::chrono::milliseconds timeout) KELM_REQUIRES(mu) {
    return WaitFor(timeout, [&]() KELM_REQUIRES(mu) { return gathering_done; });
  }
};

[[maybe_unused]] AgentConfig LoopbackConfig() {
  AgentConfig config;
  // Only loopback, with local-only addresses allowed; without that setting no loopback candidate
  // is gathered.
  config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  config.IncludeLocalOnlyAddresses = true;
  return config;
}

class AgentPair : public ::testing::Test {
 protected:
  // With forward false, candidates are recorded but never handed to the peer, so no remote
  // candidate reaches either agent.
  void Make(AgentConfig ca, AgentConfig cb, bool forward = true) {
    Wire(a_, std::move(ca), &b_, forward);
    Wire(b_, std::move(cb), &a_, forward);
  }

  void Wire(Side& side, AgentConfig config, Side* other, bool forward) {
    auto agent = NewAgent(std::move(config));
    // A failed assertion returns from Wire only; side.agent stays null, which TearDown skips.
    ASSERT_TRUE(agent.ok()) << agent.error().Message();
    side.agent = *agent;
    // The handlers hold pointers into the fixture; TearDown closes both agents and then waits for
    // tasks_ before the members go away.
    side.agent->OnCandidate([this, &side, other, forward](const std::optional<Candidate>& c) {
      util::MutexLock l(side.mu);
      if (!c) {
        side.gathering_done = true;
      } else {
        side.candidates.push_back(*c);
        if (forward) {
          // As a connection does: each candidate on a task of its own,
          // through its text form.
          std::string text = c->Marshal();
          // The peer's agent is called from a task, not inside this handler, so that call never
          // runs while side.mu is held.
          EXPECT_FALSE(tasks_.Go([other, text] {
            auto parsed = ParseCandidate(text);
            ASSERT_TRUE(parsed.ok());
            EXPECT_TRUE(other->agent->AddRemoteCandidate(*parsed).ok());
          }));
        }
      }
      side.cv.NotifyAll();
    });
    side.agent->OnConnectionStateChange([&side](ConnectionState s) {
      util::MutexLock l(side.mu);
      side.states.push_back(s);
      side.cv.NotifyAll();
    });
    side.agent->OnSelectedCandidatePairChange([&side](const Candidate& l, const Candidate& r) {
      util::MutexLock g(side.mu);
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
    // Accept blocks until connected, so it runs on its own thread while Dial blocks on this one.
    auto accepted = std::async(
        std::launch::async, [&] { return b_.agent->Accept(Background(), ca->first, ca->second); });
    auto dialed = a_.agent->Dial(Background(), cb->first, cb->second);
    auto acc = accepted.get();
    EXPECT_TRUE(dialed.ok()) << dialed.error().Message();
    EXPECT_TRUE(acc.ok()) << acc.error().Message();
    // On failure both pointers are null, which callers check.
    if (!dialed.ok() || !acc.ok()) return {};
    return {*dialed, *acc};
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) {
      if (s->agent) {
        EXPECT_TRUE(s->agent->Close().ok());
      }
    }
    // Waits for forwarding tasks that may still be adding candidates to the other agent.
    tasks_.Wait();
  }

  util::TaskGroup tasks_;
  Side a_, b_;
};

// The inbox must be attached before the write, since datagrams that come before a receiver may be
// dropped.
void ExpectDatagram(Conn& from, testing::Inbox& to, const std::string& text) {
  ASSERT_TRUE(from.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()).ok());
  EXPECT_EQ(to.Read(), text);
}

}  // namespace
}  // namespace kelm::ice
