// A set of threads with one owner.
//
// Go() starts a task on a thread of its own (a thread that cannot be started
// is an error, the task dropped); the group joins every thread it started, finished ones as new
// tasks start and the rest in Wait() or in the destructor. A task must end by itself (its owner
// tells it to stop first); the group only guarantees that no thread outlives it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <thread>

#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::util {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  Error Go(std::function<void()> task) KELM_EXCLUDES(mu_);

  // Joins every thread started so far, also those started while waiting.
  // Must not be called from one of the group's own tasks.
  void Wait() KELM_EXCLUDES(mu_);

  // The number of tasks that have not returned yet.
  size_t Running() const KELM_EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    // Written and read under the group's mu_.
    bool finished = false;
  };
  void JoinFinishedLocked(std::list<std::thread>& out) KELM_REQUIRES(mu_);

  mutable Mutex mu_;
  std::list<std::shared_ptr<Task>> tasks_ KELM_GUARDED_BY(mu_);
};

}  // namespace kelm::util
