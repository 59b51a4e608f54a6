/*
 * Runs posted tasks in order on up to most_ threads that share one guarded deque and condition
 * variable. Post starts the threads when none exist, then queues the task and wakes one worker.
 * Run takes the front task and runs it without the lock. Stop sets stopped_ and moves the queue
 * and threads out under the lock, then wakes, drops and joins them.
 */
#include "util/task_pool.h"

#include <utility>

#include "util/thread.h"

namespace kelm::util {

const Error ErrPoolStopped = NewError("task pool has been stopped");

TaskPool::TaskPool(size_t threads, StartAll) : TaskPool(threads) {
  MutexLock l(mu_);
  // When no thread starts, threads_ stays empty and the first Post tries again.
  IgnoreError(StartLocked(), "the first post tries again");
}

Error TaskPool::StartLocked() {
  // A thread that cannot be started leaves the work to the others.
  while (threads_.size() < most_) {
    auto t = StartThread([this] { Run(); });
    // A partial start succeeds: with most_ 4 and one thread started, no error is returned.
    if (!t) return threads_.empty() ? t.error() : Error();
    threads_.push_back(std::move(*t));
  }
  return {};
}

Error TaskPool::Post(std::function<void()> task) {
  // A refused task goes after the lock: its captures may own anything.
  std::function<void()> refused;
  MutexLock l(mu_);
  if (stopped_) {
    refused = std::move(task);
    return ErrPoolStopped;
  }
  if (threads_.empty()) {
    if (Error err = StartLocked()) {
      refused = std::move(task);
      return err;
    }
  }
  queue_.push_back(std::move(task));
  wake_.NotifyOne();
  return {};
}

void TaskPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock l(mu_);
      while (queue_.empty() && !stopped_) wake_.Wait(mu_);
      // A worker exits once stopped_ is set, even if tasks are still queued.
      if (stopped_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void TaskPool::Stop() {
  std::deque<std::function<void()>> dropped;
  std::vector<std::thread> threads;
  {
    MutexLock l(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.NotifyAll();
  // The dropped tasks and their captures are destroyed here, after mu_ is released and before the
  // joins.
  dropped.clear();
  for (auto& t : threads) t.join();
}

size_t TaskPool::Threads() const {
  MutexLock l(mu_);
  return threads_.size();
}

}  // namespace kelm::util
