/*
 * Checks that Wait also joins tasks started by tasks: 20 tasks each start one more, so 40 runs
 * must be counted and none must still be running.
 */
#include "util/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

namespace kelm::util {
namespace {

TEST(TaskGroup, JoinsEveryTaskIncludingOnesStartedByTasks) {
  std::atomic<int> ran{0};
  {
    TaskGroup group;
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(group.Go([&] {
        ++ran;
        EXPECT_FALSE(group.Go([&] { ++ran; }));
      }));
    }
    group.Wait();
    EXPECT_EQ(ran, 40);
    EXPECT_EQ(group.Running(), 0u);
  }
}

}  // namespace
}  // namespace kelm::util
