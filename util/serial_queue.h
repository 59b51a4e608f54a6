// Tasks that run one after another, in the order they were pushed, on the
// threads of a TaskPool, at most one of them at a time.
//
// The queue has no thread of its own: a push that finds it idle posts its
// serving to the pool, which runs what is queued (a few tasks per turn,
// then it goes to the back of the pool's line, so that a long queue does
// not keep other users waiting) and ends when the queue is empty. At most
// `capacity` tasks wait besides the one that runs: a push beyond that is
// refused with ErrQueueFull and its task dropped. A push that the pool
// refuses is refused with the pool's error (its task dropped). Stop drops
// what waits, lets the running task finish and waits for it; every later
// push is refused with ErrQueueStopped. The destructor stops the queue.
//
// Stop called by the running task itself (its last owner may let the
// queue go inside it) does not wait: the task goes on to its end, and
// nothing of the queue runs after it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "util/error.h"
#include "util/task_pool.h"

namespace kelm::util {

extern const Error ErrQueueFull;     // "queue is full"
extern const Error ErrQueueStopped;  // "queue has been stopped"

class SerialQueue {
 public:
  SerialQueue(size_t capacity, TaskPool& pool);
  ~SerialQueue() { Stop(); }
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues task; success when it will run.
  Error Push(std::function<void()> task);

  // Drops the waiting tasks and waits for the running one. Returns at once
  // when the queue was stopped before.
  void Stop();

  // The tasks that wait (the running one not counted).
  size_t Queued() const;

 private:
  // Shared with the pool's task that serves the queue, which may outlive
  // the queue by a moment.
  struct State;
  static void Serve(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
};

}  // namespace kelm::util
