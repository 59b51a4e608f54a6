#include "util/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/eventually.h"

namespace kelm::util {
namespace {

using namespace std::chrono_literals;

using testsupport::Eventually;

// A task that blocks its thread until the test lets it go.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};

  std::function<void()> Task() {
    return [this] {
      entered.set_value();
      released.wait();
    };
  }
};

// Two queues on one pool of four threads: each runs its tasks in order and
// one at a time, and neither starts a thread beyond the pool's.
TEST(SerialQueue, RunsInOrderOneAtATimeOnThePoolsThreads) {
  TaskPool pool(4);
  SerialQueue a(1000, pool), b(1000, pool);
  // Locals: clang checks the guards of fields and globals only.
  struct Seen {
    std::mutex mu;
    std::vector<int> ran;
    std::set<std::thread::id> threads;
    std::atomic<int> active{0};
    std::atomic<int> most{0};
  } sa, sb;
  auto task = [](Seen& s, int i) {
    return [&s, i] {
      int now = ++s.active;
      int seen = s.most.load();
      while (now > seen && !s.most.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard l(s.mu);
        s.ran.push_back(i);
        s.threads.insert(std::this_thread::get_id());
      }
      --s.active;
    };
  };
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      ASSERT_FALSE(a.Push(task(sa, i)));
      ASSERT_FALSE(b.Push(task(sb, i)));
    }
    for (Seen* s : {&sa, &sb}) {
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard l(s->mu);
        return s->ran.size() == 300u * (round + 1);
      }));
    }
  }
  // Counted by the threads that ran the tasks, not by the process's, which
  // a sanitizer's own threads change.
  std::set<std::thread::id> all;
  for (Seen* s : {&sa, &sb}) {
    std::lock_guard l(s->mu);
    all.insert(s->threads.begin(), s->threads.end());
  }
  EXPECT_LE(all.size(), 4u);
  for (Seen* s : {&sa, &sb}) {
    EXPECT_EQ(s->most.load(), 1);
    std::lock_guard l(s->mu);
    for (size_t k = 0; k < s->ran.size(); ++k) ASSERT_EQ(s->ran[k], static_cast<int>(k % 300)) << k;
  }
}

// A long queue takes turns with the pool's other users: on a pool of one
// thread, a task posted behind a queue of a thousand runs before most of
// them.
TEST(SerialQueue, LongQueueMakesWayForOthers) {
  TaskPool pool(1);
  SerialQueue q(2000, pool);
  Gate gate;
  ASSERT_FALSE(q.Push(gate.Task()));
  gate.entered.get_future().wait();
  std::atomic<int> ran{0};
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(q.Push([&] { ++ran; }));
  std::promise<int> other;
  ASSERT_FALSE(pool.Post([&] { other.set_value(ran.load()); }));
  gate.release.set_value();
  EXPECT_LT(other.get_future().get(), 100);
  EXPECT_TRUE(Eventually([&] { return ran == 1000; }));
}

// The cap counts the waiting tasks; once the queue catches up, pushes are
// taken again.
TEST(SerialQueue, RefusesPushesBeyondItsCapacity) {
  TaskPool pool(2);
  SerialQueue q(3, pool);
  Gate gate;
  ASSERT_FALSE(q.Push(gate.Task()));
  gate.entered.get_future().wait();
  std::atomic<int> ran{0};
  auto count = [&] { ++ran; };
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(q.Push(count));
  auto owned = std::make_shared<int>(0);
  EXPECT_EQ(q.Push([owned] {}), ErrQueueFull);
  EXPECT_EQ(owned.use_count(), 1);  // the refused task is gone
  EXPECT_EQ(q.Queued(), 3u);
  gate.release.set_value();
  ASSERT_TRUE(Eventually([&] { return ran == 3; }));
  EXPECT_FALSE(q.Push(count));
  EXPECT_TRUE(Eventually([&] { return ran == 4; }));
}

// Stop waits for the running task, drops the waiting ones (and what they
// own) and refuses every later push; the destructor does the same. A push
// that the pool refuses gives the pool's error.
TEST(SerialQueue, StopDropsTheRestAndWaitsForTheRunningTask) {
  TaskPool pool(2);
  for (bool viaDestructor : {false, true}) {
    SCOPED_TRACE(viaDestructor ? "destructor" : "Stop");
    auto q = std::make_unique<SerialQueue>(10, pool);
    Gate gate;
    ASSERT_FALSE(q->Push(gate.Task()));
    gate.entered.get_future().wait();
    std::atomic<bool> droppedRan{false};
    auto owned = std::make_shared<int>(0);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(q->Push([&droppedRan, owned] { droppedRan = true; }));
    auto stopped = std::async(std::launch::async, [&] {
      if (viaDestructor) {
        q.reset();
      } else {
        q->Stop();
      }
    });
    EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
    gate.release.set_value();
    stopped.get();
    EXPECT_FALSE(droppedRan);
    EXPECT_EQ(owned.use_count(), 1);
    if (!viaDestructor) {
      EXPECT_EQ(q->Push([] {}), ErrQueueStopped);
      EXPECT_EQ(q->Queued(), 0u);
      q->Stop();  // again: nothing to do
    }
  }
  pool.Stop();
  SerialQueue late(4, pool);
  auto owned = std::make_shared<int>(0);
  EXPECT_EQ(late.Push([owned] {}), ErrPoolStopped);
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_EQ(late.Queued(), 0u);
}

// The running task may let the queue go (its owner's last share goes with
// it): the stop does not wait for the task that makes it, and nothing of
// the queue runs afterwards.
TEST(SerialQueue, TaskMayStopItsOwnQueue) {
  TaskPool pool(1);
  auto q = std::make_shared<std::unique_ptr<SerialQueue>>(std::make_unique<SerialQueue>(10, pool));
  std::atomic<bool> laterRan{false};
  std::promise<void> done;
  ASSERT_FALSE((*q)->Push([q, &done] {
    q->reset();
    done.set_value();
  }));
  ASSERT_FALSE((*q)->Push([&] { laterRan = true; }));
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  std::promise<void> after;
  ASSERT_FALSE(pool.Post([&] { after.set_value(); }));
  ASSERT_EQ(after.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(laterRan);
}

}  // namespace
}  // namespace kelm::util
