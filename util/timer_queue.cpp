#include "util/timer_queue.h"

#include "util/thread.h"

namespace kelm::util {

TimerQueue& TimerQueue::Instance() {
  static TimerQueue queue;
  return queue;
}

TimerQueue::TimerQueue() = default;

TimerQueue::~TimerQueue() {
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  cv_.NotifyAll();
  if (thread.joinable()) thread.join();
}

uint64_t TimerQueue::Add(Clock::time_point when, std::function<void()> fn) {
  uint64_t id;
  bool first;
  {
    MutexLock lock(mu_);
    id = next_id_++;
    auto it = due_.emplace(std::make_pair(when, id), std::move(fn)).first;
    index_.emplace(id, when);
    first = it == due_.begin();
    if (!thread_.joinable() && !stopping_) {
      auto started = StartThread([this] { Loop(); });
      if (started) thread_ = std::move(*started);
    }
  }
  // The thread sleeps until the first callback is due: only a new first one
  // changes that.
  if (first) cv_.NotifyAll();
  return id;
}

void TimerQueue::Cancel(uint64_t id) {
  MutexLock lock(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return;
  due_.erase({it->second, id});
  index_.erase(it);
}

void TimerQueue::Loop() {
  mu_.lock();
  while (!stopping_) {
    if (due_.empty()) {
      cv_.Wait(mu_);
      continue;
    }
    auto first = due_.begin();
    // A copy: the wait reads the time again after waking, and Cancel may
    // have erased the entry by then.
    const Clock::time_point when = first->first.first;
    if (when > Clock::now()) {
      cv_.WaitUntil(mu_, when);
      continue;
    }
    std::function<void()> fn = std::move(first->second);
    index_.erase(first->first.second);
    due_.erase(first);
    mu_.unlock();
    fn();
    mu_.lock();
  }
  mu_.unlock();
}

}  // namespace kelm::util
