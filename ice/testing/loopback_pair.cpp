/*
 * Connects two ICE agents over "lo" so tests can run traffic between them. Connect makes both
 * agents, hands each one's candidates to the other through tasks in the shared group, gathers,
 * then runs b's Accept on another thread while a dials. The destructor closes both agents before
 * it waits for the group.
 */
#include "ice/testing/loopback_pair.h"

#include <future>

namespace kelm::ice::testing {
namespace {

void Forward(util::TaskGroup& tasks, const std::shared_ptr<Agent>& from,
             const std::shared_ptr<Agent>& to) {
  // The callback holds only a weak pointer, so it keeps no agent alive. An empty optional carries
  // no candidate and is dropped.
  from->OnCandidate([&tasks, weak = std::weak_ptr<Agent>(to)](const std::optional<Candidate>& c) {
    if (!c) return;
    // The candidate is copied into a task of its own, so the callback returns at once. If the
    // receiver is gone by then, lock yields null and nothing is added.
    IgnoreError(tasks.Go([weak, c = *c] {
      if (auto agent = weak.lock()) (void)agent->AddRemoteCandidate(c);
    }),
                "a candidate that is not handed over fails the test's connect");
  });
}

}  // namespace

LoopbackPair::~LoopbackPair() {
  if (a) IgnoreError(a->Close(), "a destructor has no one to tell");
  if (b) IgnoreError(b->Close(), "a destructor has no one to tell");
  // The callbacks refer to tasks by reference, so every task must end before the members are
  // destroyed.
  tasks.Wait();
}

Error LoopbackPair::Connect() {
  AgentConfig config;
  config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  config.IncludeLocalOnlyAddresses = true;
  auto made_a = NewAgent(config);
  if (!made_a) return made_a.error();
  a = *made_a;
  auto made_b = NewAgent(config);
  if (!made_b) return made_b.error();
  b = *made_b;
  // Forwarding is wired before either agent gathers, so each gathered candidate already has a
  // callback.
  Forward(tasks, a, b);
  Forward(tasks, b, a);
  auto credA = a->GetLocalUserCredentials();
  if (!credA) return credA.error();
  auto credB = b->GetLocalUserCredentials();
  if (!credB) return credB.error();
  if (Error err = a->GatherCandidates()) return err;
  if (Error err = b->GatherCandidates()) return err;
  // The lambda captures credA and b by reference. It stays valid because accepted.get() runs
  // before every return below.
  auto accepted = std::async(std::launch::async,
                             [&] { return b->Accept(Background(), credA->first, credA->second); });
  auto dialed = a->Dial(Background(), credB->first, credB->second);
  if (!dialed) IgnoreError(b->Close(), "only to end the accept");
  auto acc = accepted.get();
  // If both sides fail, Dial's error is the one reported.
  if (!dialed) return dialed.error();
  if (!acc) return acc.error();
  ca = *dialed;
  cb = *acc;
  return {};
}

}  // namespace kelm::ice::testing
