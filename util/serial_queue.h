// Tasks that run one after another, in the order they were pushed, on at
// most one worker thread at a time.
//
// Push starts a worker when none runs; the worker runs what is queued and
// ends when the queue is empty, so an idle queue runs no thread. At most
// `capacity` tasks wait besides the one that runs: a push beyond that is
// refused with ErrQueueFull and its task dropped. A worker that cannot be
// started refuses the push with an error (its task dropped) instead of
// throwing. Stop drops what waits, lets the running task finish and joins
// the worker; every later push is refused with ErrQueueStopped. The
// destructor stops the queue.
//
// A task must not stop its own queue. A worker is joined by the push that
// starts the next one (it has nothing left to do but return) or by Stop.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <thread>

#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::util {

extern const Error ErrQueueFull;     // "queue is full"
extern const Error ErrQueueStopped;  // "queue has been stopped"

class SerialQueue {
 public:
  explicit SerialQueue(size_t capacity) : capacity_(capacity) {}
  ~SerialQueue() { Stop(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues task; success when it will run.
  Error Push(std::function<void()> task) KELM_EXCLUDES(mu_);

  // Drops the waiting tasks, waits for the running one and joins the
  // worker. Returns at once when the queue was stopped before.
  void Stop() KELM_EXCLUDES(mu_);

  // The tasks that wait (the running one not counted).
  size_t Queued() const KELM_EXCLUDES(mu_);

 private:
  void Run() KELM_EXCLUDES(mu_);

  const size_t capacity_;
  mutable Mutex mu_;
  std::deque<std::function<void()>> queue_ KELM_GUARDED_BY(mu_);
  // Set while a worker runs tasks; a worker clears it, under mu_, just
  // before it returns, and only with an empty queue.
  bool running_ KELM_GUARDED_BY(mu_) = false;
  bool stopped_ KELM_GUARDED_BY(mu_) = false;
  std::thread worker_ KELM_GUARDED_BY(mu_);
};

}  // namespace kelm::util
