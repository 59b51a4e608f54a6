// A mutex, its scoped lock and a condition variable that clang's lock
// analysis understands (util/thread_annotations.h). Mutex is std::mutex
// underneath: not re-entrant, same cost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "util/thread_annotations.h"

namespace kelm::util {

class KELM_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KELM_ACQUIRE() { mu_.lock(); }
  void unlock() KELM_RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds the mutex for its scope.
class KELM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) KELM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() KELM_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// std::condition_variable over a Mutex. The waits give up the mutex while
// they sleep and hold it again when they return; they take no predicate,
// so that the condition is read in the caller's body, where the analysis
// sees the lock held: while (!ready_) cv_.Wait(mu_);
class CondVar {
 public:
  void Wait(Mutex& mu) KELM_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // std::cv_status::timeout once the deadline has passed.
  std::cv_status WaitUntil(Mutex& mu, std::chrono::steady_clock::time_point deadline)
      KELM_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu.mu_, std::adopt_lock);
    std::cv_status s = cv_.wait_until(l, deadline);
    l.release();
    return s;
  }
  void NotifyOne() { cv_.notify_one(); }
  void NotifyAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace kelm::util
