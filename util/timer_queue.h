// A process-wide queue of timed callbacks, served by one thread that starts
// at first use and is stopped and joined when the program exits. When the
// system cannot give that thread, the callbacks wait and every later Add
// tries again: a timer is late then, and the process goes on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::util {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  static TimerQueue& Instance();

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs fn on the queue's thread at (or soon after) when; fn must not block.
  uint64_t Add(Clock::time_point when, std::function<void()> fn) KELM_EXCLUDES(mu_);
  // Drops a callback that has not run yet.
  void Cancel(uint64_t id) KELM_EXCLUDES(mu_);

 private:
  void Loop() KELM_EXCLUDES(mu_);

  Mutex mu_;
  CondVar cv_;
  // Ordered by due time, then by id.
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> due_ KELM_GUARDED_BY(mu_);
  std::map<uint64_t, Clock::time_point> index_ KELM_GUARDED_BY(mu_);
  uint64_t next_id_ KELM_GUARDED_BY(mu_) = 1;
  bool stopping_ KELM_GUARDED_BY(mu_) = false;
  std::thread thread_ KELM_GUARDED_BY(mu_);
};

}  // namespace kelm::util
