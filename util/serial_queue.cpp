#include "util/serial_queue.h"

#include <deque>
#include <thread>
#include <utility>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::util {

const Error ErrQueueFull = NewError("queue is full");
const Error ErrQueueStopped = NewError("queue has been stopped");

namespace {

// Tasks that one turn on the pool runs before it makes way for others.
constexpr int kTasksPerTurn = 16;

}  // namespace

struct SerialQueue::State {
  State(size_t c, TaskPool& p) : capacity(c), pool(p) {}
  const size_t capacity;
  TaskPool& pool;
  Mutex mu;
  CondVar idle;
  std::deque<std::function<void()>> queue KELM_GUARDED_BY(mu);
  // Set while a turn of serving is posted or runs; cleared, under mu,
  // only with an empty or stopped queue.
  bool scheduled KELM_GUARDED_BY(mu) = false;
  // The thread that runs a task of the queue right now; none between tasks.
  std::thread::id runner KELM_GUARDED_BY(mu);
  bool stopped KELM_GUARDED_BY(mu) = false;
};

SerialQueue::SerialQueue(size_t capacity, TaskPool& pool)
    : st_(std::make_shared<State>(capacity, pool)) {}

Error SerialQueue::Push(std::function<void()> task) {
  // A refused task goes after the lock: its captures may own anything.
  std::function<void()> refused;
  MutexLock l(st_->mu);
  if (st_->stopped) {
    refused = std::move(task);
    return ErrQueueStopped;
  }
  if (st_->queue.size() >= st_->capacity) {
    refused = std::move(task);
    return ErrQueueFull;
  }
  st_->queue.push_back(std::move(task));
  if (st_->scheduled) return {};
  if (Error err = st_->pool.Post([st = st_] { Serve(st); })) {
    refused = std::move(st_->queue.back());
    st_->queue.pop_back();
    return err;
  }
  st_->scheduled = true;
  return {};
}

void SerialQueue::Serve(const std::shared_ptr<State>& st) {
  for (int ran = 0;; ++ran) {
    std::function<void()> task;
    {
      MutexLock l(st->mu);
      st->runner = std::thread::id();
      st->idle.NotifyAll();
      if (st->stopped || st->queue.empty()) {
        st->scheduled = false;
        return;
      }
      if (ran == kTasksPerTurn) {
        // To the back of the pool's line; a pool that refuses (it stops)
        // runs nothing more anyway.
        if (st->pool.Post([st] { Serve(st); })) st->scheduled = false;
        return;
      }
      task = std::move(st->queue.front());
      st->queue.pop_front();
      st->runner = std::this_thread::get_id();
    }
    task();
    // Still as the runner: what the task owned may stop this queue.
    task = nullptr;
  }
}

void SerialQueue::Stop() {
  std::deque<std::function<void()>> dropped;
  {
    MutexLock l(st_->mu);
    st_->stopped = true;
    dropped.swap(st_->queue);
    const auto self = std::this_thread::get_id();
    while (st_->runner != std::thread::id() && st_->runner != self) st_->idle.Wait(st_->mu);
  }
}

size_t SerialQueue::Queued() const {
  MutexLock l(st_->mu);
  return st_->queue.size();
}

}  // namespace kelm::util
