#include "util/task_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/eventually.h"

namespace kelm::util {
namespace {

using namespace std::chrono_literals;

// The kernel's id of the calling thread, and whether that thread still
// runs. Counted by the pool's own threads, not by the process's, which a
// sanitizer's threads change.
pid_t ThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
bool ThreadRuns(pid_t tid) {
  return ::access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

using testsupport::Eventually;

// No thread before the first task; then all of them, for good: tasks
// beyond them wait, and one thread runs its tasks in the order they came.
TEST(TaskPool, StartsItsThreadsWithItsFirstTask) {
  TaskPool pool(3);
  EXPECT_EQ(pool.Threads(), 0u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  std::mutex tids_mu;
  std::set<pid_t> tids;
  auto task = [&] {
    {
      std::lock_guard l(tids_mu);
      tids.insert(ThreadId());
    }
    ++entered;
    released.wait();
  };
  ASSERT_FALSE(pool.Post(task));
  EXPECT_EQ(pool.Threads(), 3u);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pool.Post(task));
  ASSERT_TRUE(Eventually([&] { return entered == 3; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(entered, 3);  // the other two wait for a thread
  release.set_value();
  ASSERT_TRUE(Eventually([&] { return entered == 5; }));
  // The same three threads ran all five, and stay.
  {
    std::lock_guard l(tids_mu);
    EXPECT_EQ(tids.size(), 3u);
    for (pid_t tid : tids) EXPECT_TRUE(ThreadRuns(tid)) << tid;
  }
  EXPECT_EQ(pool.Threads(), 3u);

  std::mutex mu;
  std::vector<int> ran;
  TaskPool one(1);
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(one.Post([&, i] {
      std::lock_guard l(mu);
      ran.push_back(i);
    }));
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return ran.size() == 200;
  }));
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(one.Threads(), 1u);
  EXPECT_EQ(pool.Threads(), 3u);
}

// Stop waits for the running task, drops the waiting ones (and what they
// own), joins every thread and refuses later posts.
TEST(TaskPool, StopDropsTheRestAndJoins) {
  TaskPool pool(1);
  std::promise<pid_t> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_FALSE(pool.Post([&] {
    entered.set_value(ThreadId());
    released.wait();
  }));
  const pid_t tid = entered.get_future().get();
  auto owned = std::make_shared<int>(0);
  std::atomic<bool> droppedRan{false};
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(pool.Post([owned, &droppedRan] { droppedRan = true; }));
  auto stopped = std::async(std::launch::async, [&] { pool.Stop(); });
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  stopped.get();
  EXPECT_FALSE(droppedRan);
  EXPECT_EQ(owned.use_count(), 1);
  EXPECT_FALSE(ThreadRuns(tid));
  EXPECT_EQ(pool.Post([owned] {}), ErrPoolStopped);
  EXPECT_EQ(owned.use_count(), 1);
  pool.Stop();  // again: nothing to do
}

// In a process that may start no thread: the post is refused with an error
// and the process goes on; once threads can be made again, the pool works.
// The exit code tells which check failed.
int PostWithoutThreads() {
  // Root is not held to the thread limit: drop to nobody first.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 10;
  rlimit limit{};
  if (getrlimit(RLIMIT_NPROC, &limit) != 0) return 11;
  rlimit none{0, limit.rlim_max};
  if (setrlimit(RLIMIT_NPROC, &none) != 0) return 11;
  TaskPool pool(2);
  std::atomic<bool> ran{false};
  Error err = pool.Post([&] { ran = true; });
  if (!err || err == ErrPoolStopped) return 12;
  if (err.Message().rfind("cannot start a thread: ", 0) != 0) return 13;
  if (pool.Threads() != 0 || ran) return 14;
  if (!pool.Post([] {})) return 15;
  if (setrlimit(RLIMIT_NPROC, &limit) != 0) return 16;
  if (pool.Post([&] { ran = true; })) return 17;
  if (!Eventually([&] { return ran.load(); })) return 18;
  pool.Stop();
  return 0;
}

TEST(TaskPool, ThreadThatCannotStartIsAnErrorNotAnAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // _exit: no exit handler of the child needs a thread of its own.
  EXPECT_EXIT(_exit(PostWithoutThreads()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelm::util
