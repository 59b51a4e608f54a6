// Dispatcher: runs the page's calls of bound methods, each on a task of its
// own, so that a slow method never holds up the window or another call.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "desktop/shell/shell.h"
#include "util/task_group.h"

namespace kelm::desktop::shell {

class Dispatcher {
 public:
  explicit Dispatcher(const std::vector<Binding>& bindings);
  // Waits for the calls that still run.
  ~Dispatcher() { Wait(); }

  // The names of the bound methods, in name order.
  std::vector<std::string> Names() const;

  // Runs the named method with the arguments on a new task; done gets the
  // outcome on that task. An unknown name or arguments that do not fit
  // give an error.
  void Call(const std::string& name, Value args, std::function<void(Result<Value>)> done);

  // Runs fn on a new task beside the calls (a request of the page that
  // answers nothing, such as opening the browser); an error when no task
  // can be started.
  Error Post(std::function<void()> fn) { return tasks_.Go(std::move(fn)); }

  // Joins every call's task.
  void Wait() { tasks_.Wait(); }

 private:
  std::map<std::string, Method> methods_;
  util::TaskGroup tasks_;
};

}  // namespace kelm::desktop::shell
