#include "util/serial_queue.h"

#include <system_error>
#include <utility>

#include "util/format.h"

namespace kelm::util {

const Error ErrQueueFull = NewError("queue is full");
const Error ErrQueueStopped = NewError("queue has been stopped");

Error SerialQueue::Push(std::function<void()> task) {
  // A refused task goes after the lock: its captures may own anything.
  std::function<void()> refused;
  MutexLock l(mu_);
  if (stopped_) return ErrQueueStopped;
  if (queue_.size() >= capacity_) return ErrQueueFull;
  queue_.push_back(std::move(task));
  if (running_) return {};
  // The worker before has cleared running_ and only returns: the join is
  // short, and so at most one thread belongs to the queue.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  try {
    worker_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    // With no worker the queue was empty: the task just pushed is the only one.
    running_ = false;
    refused = std::move(queue_.back());
    queue_.pop_back();
    return Errorf("cannot start a worker thread: %s", e.code().message());
  }
  return {};
}

void SerialQueue::Run() {
  for (;;) {
    std::function<void()> task;
    {
      MutexLock l(mu_);
      if (queue_.empty()) {
        running_ = false;
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void SerialQueue::Stop() {
  std::deque<std::function<void()>> dropped;
  std::thread worker;
  {
    MutexLock l(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    worker = std::move(worker_);
  }
  dropped.clear();
  if (worker.joinable()) worker.join();
}

size_t SerialQueue::Queued() const {
  MutexLock l(mu_);
  return queue_.size();
}

}  // namespace kelm::util
