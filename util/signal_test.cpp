/*
 * Tests signal subscriptions by sending signals to this process: each subscriber's one-signal
 * hand-off, Wait ending on a cancelled context or a later signal, the default action returning
 * after the last subscription, and refusal of signals that cannot be caught.
 */
#include "util/signal.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;

namespace kelm::util {
namespace {

void RaiseAndCheck(int sig) { ASSERT_EQ(::kill(::getpid(), sig), 0); }

TEST(SignalSubscription, EverySubscriberGetsTheSignalOnce) {
  auto a = SignalSubscription::Subscribe({SIGUSR1, SIGUSR2});
  auto b = SignalSubscription::Subscribe({SIGUSR1});
  ASSERT_TRUE(a && b);
  // Three signals into a hand-off with room for one: one is kept.
  RaiseAndCheck(SIGUSR1);
  RaiseAndCheck(SIGUSR1);
  RaiseAndCheck(SIGUSR2);
  // The first SIGUSR1 fills each hand-off, and the later two find it full and are dropped, so both
  // subscriptions report SIGUSR1.
  EXPECT_EQ((*a)->Wait(Background()), SIGUSR1);
  EXPECT_EQ((*b)->Wait(Background()), SIGUSR1);
  auto [ended, cancel] = WithCancel(Background());
  cancel();
  // Both hand-offs were emptied above, so an already ended context gives 0 at once.
  EXPECT_EQ((*a)->Wait(ended), 0);
  EXPECT_EQ((*b)->Wait(ended), 0);
}

TEST(SignalSubscription, WaitEndsWithTheContextOrALaterSignal) {
  auto sub = SignalSubscription::Subscribe({SIGUSR1});
  ASSERT_TRUE(sub);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Wait sleeps in poll until the cancel writes a wake byte, then finds the context done.
  EXPECT_EQ((*sub)->Wait(ctx), 0);
  canceller.join();

  std::thread sender([] {
    std::this_thread::sleep_for(50ms);
    ::kill(::getpid(), SIGUSR1);
  });
  EXPECT_EQ((*sub)->Wait(Background()), SIGUSR1);
  sender.join();
}

TEST(SignalSubscription, LastSubscriptionGivesBackTheDefault) {
  auto first = SignalSubscription::Subscribe({SIGUSR2});
  auto second = SignalSubscription::Subscribe({SIGUSR2});
  ASSERT_TRUE(first && second);
  struct sigaction now {};
  first->reset();
  ::sigaction(SIGUSR2, nullptr, &now);
  // One subscription remains, so OnSignal stays installed.
  EXPECT_NE(now.sa_handler, SIG_DFL);
  second->reset();
  ::sigaction(SIGUSR2, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST(SignalSubscription, RefusesSignalsThatCannotBeCaught) {
  auto sub = SignalSubscription::Subscribe({SIGTERM, SIGKILL});
  ASSERT_FALSE(sub);
  // The check stops at SIGKILL (9), even though SIGTERM passed before it.
  EXPECT_EQ(sub.error().Message(), "signal 9 cannot be subscribed to");
}

}  // namespace
}  // namespace kelm::util
