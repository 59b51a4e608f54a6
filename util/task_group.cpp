/*
 * Runs each task on its own thread and reaps the threads later. A task's last step marks it
 * finished under mu_. Go moves the threads of finished tasks out of tasks_ under the lock and
 * joins them after releasing it. Wait repeatedly takes the whole list and joins it until the list
 * stays empty.
 */
#include "util/task_group.h"

#include "util/thread.h"

namespace kelm::util {

// The moved threads leave tasks_ here but are joined by the caller, which does so after mu_ is
// released.
void TaskGroup::JoinFinishedLocked(std::list<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->finished) {
      out.push_back(std::move((*it)->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

Error TaskGroup::Go(std::function<void()> task) {
  std::list<std::thread> done;
  Error err;
  {
    MutexLock lock(mu_);
    JoinFinishedLocked(done);
    auto t = std::make_shared<Task>();
    // The thread is made under the lock, so the task's "finished" mark
    // (taken under the same lock) always finds its thread stored.
    auto started = StartThread([this, t, fn = std::move(task)] {
      fn();
      MutexLock l(mu_);
      t->finished = true;
    });
    if (started) {
      t->thread = std::move(*started);
      tasks_.push_back(t);
    } else {
      // On failure the lambda is destroyed unrun and t is never stored.
      err = started.error();
    }
  }
  for (auto& th : done) th.join();
  return err;
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<std::shared_ptr<Task>> all;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) return;
      // Swapping empties tasks_, so tasks started during the joins go into a fresh list that the
      // next round picks up.
      all.swap(tasks_);
    }
    for (auto& t : all) t->thread.join();
  }
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  size_t n = 0;
  // Finished tasks that have not been reaped yet stay in tasks_ but are not counted.
  for (const auto& t : tasks_) n += t->finished ? 0 : 1;
  return n;
}

}  // namespace kelm::util
