#include "util/task_group.h"

namespace kelm::util {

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

void TaskGroup::Go(std::function<void()> task) {
  std::list<std::thread> done;
  {
    MutexLock lock(mu_);
    JoinFinishedLocked(done);
    auto t = std::make_shared<Task>();
    tasks_.push_back(t);
    // The thread is made under the lock, so the task's "finished" mark
    // (taken under the same lock) always finds its thread stored.
    t->thread = std::thread([this, t, fn = std::move(task)] {
      fn();
      MutexLock l(mu_);
      t->finished = true;
    });
  }
  for (auto& th : done) th.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<std::shared_ptr<Task>> all;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    for (auto& t : all) t->thread.join();
  }
}

size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t->finished ? 0 : 1;
  return n;
}

}  // namespace kelm::util
