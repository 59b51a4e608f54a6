/*
 * Tests how contexts end and propagate: cancellation downward only, deadlines through the timer
 * queue, values through ancestors, and the once-only running and release of OnDone callbacks
 * across threads.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace std::chrono_literals;

namespace kelm {
namespace {

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  // Cancelling the middle context ends its descendant through the link callback but leaves its
  // parent live.
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_EQ(grandchild->Err(), ErrCanceled);
  cancel_child();  // a second cancel changes nothing
  cancel_parent();
  EXPECT_EQ(parent->Err(), ErrCanceled);
  EXPECT_FALSE(Background()->Done());
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // Link registers on an ended parent, so OnDone cancels the child before WithCancel returns.
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child->Done());
}

TEST(Context, ValuesAreFoundThroughDescendants) {
  static const int key = 0;
  // Keys are compared by address, so two statics with equal contents are still different keys.
  static const int other = 0;
  auto holder = WithValue(Background(), &key, std::make_shared<int>(42));
  auto [child, cancel] = WithCancel(holder);
  ASSERT_NE(child->ValueAs<int>(&key), nullptr);
  EXPECT_EQ(*child->ValueAs<int>(&key), 42);
  EXPECT_EQ(child->Value(&other), nullptr);
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  EXPECT_FALSE(ctx->Done());
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
}

// The timer thread waits for the earliest deadline; a context that goes
// takes its deadline away while that wait runs (caught by the sanitizer
// build).
TEST(Context, DroppingTheEarliestDeadlineWhileTheTimerWaits) {
  {
    auto [first, cancel] = WithTimeout(Background(), 1h);
    std::this_thread::sleep_for(20ms);
    // Leaving this scope destroys the context, which cancels its one-hour timer while the timer
    // thread may be waiting on it.
    cancel();
  }
  auto [second, cancel] = WithTimeout(Background(), 30ms);
  EXPECT_TRUE(second->WaitFor(5s));
  EXPECT_EQ(second->Err(), ErrDeadlineExceeded);
  cancel();
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  ctx->Wait();
  EXPECT_TRUE(ctx->Done());
  t.join();
}

TEST(Context, OnDoneRunsOnceAndReleasedRegistrationsNever) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> kept{0}, dropped{0};
  auto keep = ctx->OnDone([&] { ++kept; });
  {
    // Released at the end of this block, before cancel, so it is erased and never runs.
    auto drop = ctx->OnDone([&] { ++dropped; });
  }
  cancel();
  // The second cancel finds the error set and returns without running callbacks again.
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  // Registering on an ended context runs the callback at once.
  auto late = ctx->OnDone([&] { ++kept; });
  EXPECT_EQ(kept, 2);
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx->OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  // An init-capture, since C++17 lambdas cannot capture structured bindings directly.
  std::thread t([c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  // The callback is running on the other thread, so Release waits in Unregister until it returns,
  // and finished is already true.
  reg.Release();
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace kelm
