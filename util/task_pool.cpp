#include "util/task_pool.h"

#include <system_error>
#include <utility>

#include "util/format.h"

namespace kelm::util {

const Error ErrPoolStopped = NewError("task pool has been stopped");

TaskPool::TaskPool(size_t most, StartAll) : TaskPool(most) {
  MutexLock l(mu_);
  // A thread that cannot be started leaves the work to the others, as on
  // demand.
  try {
    while (threads_.size() < most_) threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error&) {
  }
}

Error TaskPool::Post(std::function<void()> task) {
  // A refused task goes after the lock: its captures may own anything.
  std::function<void()> refused;
  MutexLock l(mu_);
  if (stopped_) {
    refused = std::move(task);
    return ErrPoolStopped;
  }
  queue_.push_back(std::move(task));
  if (queue_.size() <= idle_ || threads_.size() >= most_) {
    wake_.NotifyOne();
    return {};
  }
  try {
    threads_.emplace_back([this] { Run(); });
  } catch (const std::system_error& e) {
    if (!threads_.empty()) {
      wake_.NotifyOne();
      return {};
    }
    // No thread at all: the task just queued is the only one.
    refused = std::move(queue_.back());
    queue_.pop_back();
    return Errorf("cannot start a thread: %s", e.code().message());
  }
  return {};
}

void TaskPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock l(mu_);
      while (queue_.empty() && !stopped_) {
        ++idle_;
        wake_.Wait(mu_);
        --idle_;
      }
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
  dropped.clear();
  for (auto& t : threads) t.join();
}

size_t TaskPool::Threads() const {
  MutexLock l(mu_);
  return threads_.size();
}

}  // namespace kelm::util
