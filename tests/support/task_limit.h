// A control group that holds at most a given number of tasks (threads and
// processes together, the kernel's pids controller), as a service manager
// sets one: a process that joins it cannot have more. Removed when it goes
// (its processes must have ended by then). Linux-only by design.
#pragma once

#include <memory>
#include <string>

#include "util/result.h"

namespace kelm::testsupport {

class TaskLimit {
 public:
  // Under the pids hierarchy of cgroup v1, or in cgroup v2 where the root
  // hands its pids controller down.
  static Result<std::unique_ptr<TaskLimit>> Make(int tasks);
  ~TaskLimit();
  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;

  // The file that takes a process id: that process joins the group, and
  // what it starts from then on is counted too.
  std::string ProcsFile() const { return dir_ + "/cgroup.procs"; }
  // The tasks in the group now, and how often one could not be had.
  Result<int> Current() const;
  Result<int> Refused() const;

 private:
  explicit TaskLimit(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

}  // namespace kelm::testsupport
