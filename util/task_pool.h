// A fixed set of threads that run tasks in the order they were posted.
//
// The threads start together with the first task (or, StartAll, with the
// pool) and stay until Stop, so the pool holds none before its first task
// and then always the same number. When threads cannot be started the pool
// runs with those that could; with none at all the post is refused with an
// error (the task dropped) instead of throwing, and the next post tries
// again. Stop drops the tasks that wait, lets the running ones finish and
// joins every thread; every later post is refused with ErrPoolStopped. The
// destructor stops the pool. A task must not stop its own pool.
//
// A task may block (a lock, a network call) and holds one thread while it
// does: a pool's users keep their blocking calls short and bounded, since
// the tasks of all of them share the threads.
//
// Locks: the pool's mutex is taken alone, and tasks run without it; the
// mutex of a SerialQueue on the pool comes before it.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::util {

extern const Error ErrPoolStopped;  // "task pool has been stopped"

class TaskPool {
 public:
  explicit TaskPool(size_t threads) : most_(threads == 0 ? 1 : threads) {}
  // With every thread started at once, by the maker. A thread inherits
  // what its starter has (on Linux its network namespace): a pool whose
  // work must stay in its maker's namespace is made so; otherwise the
  // first poster starts them.
  enum class StartAll { kNow };
  TaskPool(size_t threads, StartAll);
  ~TaskPool() { Stop(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues task; success when it will run.
  Error Post(std::function<void()> task) KELM_EXCLUDES(mu_);

  // Drops the waiting tasks, waits for the running ones and joins every
  // thread. Returns at once when the pool was stopped before.
  void Stop() KELM_EXCLUDES(mu_);

  // The threads started so far.
  size_t Threads() const KELM_EXCLUDES(mu_);

 private:
  void Run() KELM_EXCLUDES(mu_);
  // Starts the threads that are missing; an error when none runs.
  Error StartLocked() KELM_REQUIRES(mu_);

  const size_t most_;
  mutable Mutex mu_;
  CondVar wake_;
  std::deque<std::function<void()>> queue_ KELM_GUARDED_BY(mu_);
  std::vector<std::thread> threads_ KELM_GUARDED_BY(mu_);
  bool stopped_ KELM_GUARDED_BY(mu_) = false;
};

}  // namespace kelm::util
