// Two agents in one process swapping their candidates directly, for the
// agent's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "ice/agent.h"
#include "ice/testing/inbox.h"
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
    return cv.wait_for(l, timeout,
                       [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
};

[[maybe_unused]] AgentConfig LoopbackConfig() {
  AgentConfig config;
  config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  config.IncludeLocalOnlyAddresses = true;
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
    auto accepted = std::async(
        std::launch::async, [&] { return b_.agent->Accept(Background(), ca->first, ca->second); });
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

void ExpectDatagram(Conn& from, testing::Inbox& to, const std::string& text) {
  ASSERT_TRUE(from.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()).ok());
  EXPECT_EQ(to.Read(), text);
}

}  // namespace
}  // namespace kelm::ice
