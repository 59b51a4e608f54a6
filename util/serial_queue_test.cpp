#include "util/serial_queue.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace kelm::util {
namespace {

using namespace std::chrono_literals;

// The threads that ran a task of the test, and their ends: a task marks
// its thread, and the thread's end (which a join of it waits for) counts
// it. The process's threads are not counted: a sanitizer has its own.
std::atomic<int> started{0};
std::atomic<int> ended{0};
struct EndMark {
  bool marked = false;
  ~EndMark() {
    if (marked) ++ended;
  }
};
thread_local EndMark end_mark;
void MarkThread() {
  if (!end_mark.marked) ++started;
  end_mark.marked = true;
}

template <class Pred>
bool Eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// A task that blocks its worker until the test lets it go.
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

TEST(SerialQueue, RunsInOrderOneAtATimeAndHoldsNoThreadWhenIdle) {
  SerialQueue q(1000);
  // A local: clang checks the guards of fields and globals only.
  std::mutex mu;
  std::vector<int> ran;
  std::atomic<int> active{0};
  std::atomic<int> most{0};
  // Two rounds: the second starts a new worker after the first one ended.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      ASSERT_FALSE(q.Push([&, i] {
        MarkThread();
        int now = ++active;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard l(mu);
          ran.push_back(i);
        }
        --active;
      }));
    }
    EXPECT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return ran.size() == 300u * (round + 1);
    }));
    // Every worker has ended by itself (one that found the queue empty
    // between two pushes ends too, and the next push starts another).
    EXPECT_TRUE(Eventually([&] { return started > round && ended == started; }))
        << "round " << round << ": " << started << " workers, " << ended << " ended";
  }
  EXPECT_EQ(most.load(), 1);
  std::lock_guard l(mu);
  for (size_t k = 0; k < ran.size(); ++k) ASSERT_EQ(ran[k], static_cast<int>(k % 300)) << k;
}

// The cap counts the waiting tasks; once the worker catches up, pushes are
// taken again.
TEST(SerialQueue, RefusesPushesBeyondItsCapacity) {
  SerialQueue q(3);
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
// own), joins the worker and refuses every later push; the destructor does
// the same.
TEST(SerialQueue, StopDropsTheRestAndJoins) {
  for (bool viaDestructor : {false, true}) {
    SCOPED_TRACE(viaDestructor ? "destructor" : "Stop");
    ended = 0;
    auto q = std::make_unique<SerialQueue>(10);
    Gate gate;
    ASSERT_FALSE(q->Push([&gate] {
      MarkThread();
      gate.Task()();
    }));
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
    // Stop has joined the worker: its thread has ended.
    EXPECT_EQ(ended, 1);
    if (!viaDestructor) {
      EXPECT_EQ(q->Push([] {}), ErrQueueStopped);
      EXPECT_EQ(q->Queued(), 0u);
      q->Stop();  // again: nothing to do
    }
  }
}

// In a process that may start no thread: the push is refused with an
// error and the process goes on; once threads can be made again, the queue
// works. The exit code tells which check failed.
int PushWithoutThreads() {
  // Root is not held to the thread limit: drop to nobody first.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
  rlimit none{0, limit.rlim_max};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
  SerialQueue q(4);
  std::atomic<bool> ran{false};
  Error err = q.Push([&] { ran = true; });
  if (!err || err == ErrQueueFull) return 12;
  if (err.Message().rfind("cannot start a worker thread: ", 0) != 0) return 13;
  if (q.Queued() != 0 || ran) return 14;
  // A second push tries again, and fails the same way.
  if (!q.Push([] {})) return 15;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 16;
  if (q.Push([&] { ran = true; })) return 17;
  if (!Eventually([&] { return ran.load(); })) return 18;
  q.Stop();
  return 0;
}

TEST(SerialQueue, WorkerThatCannotStartIsAnErrorNotAnAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit: no exit handler of the child needs a thread of its own.
  EXPECT_EXIT(_exit(PushWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelm::util
