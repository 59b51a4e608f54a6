/*
 * Maps method names to bound methods and runs each call on a task of the dispatcher's task group,
 * reporting the outcome through the caller's callback on that task.
 */
#include "desktop/shell/dispatcher.h"

#include <exception>
#include <memory>

#include "util/format.h"

namespace kelm::desktop::shell {

Error detail::BadArguments(const std::string& name, size_t want, const Value& args) {
  // Gives, for example, "Add: wants 2 arguments of its own types, got [1]".
  return util::Errorf("%s: wants %d arguments of its own types, got %s", name, want, args.dump());
}

Dispatcher::Dispatcher(const std::vector<Binding>& bindings) {
  // A later binding with the same name replaces an earlier one; the map keeps names sorted, which
  // is the order Names gives.
  for (const auto& b : bindings) methods_[b.name] = b.method;
}

std::vector<std::string> Dispatcher::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, method] : methods_) names.push_back(name);
  return names;
}

void Dispatcher::Call(const std::string& name, Value args,
                      std::function<void(Result<Value>)> done) {
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    // An unknown name is answered at once on the caller's thread, not on a task.
    done(util::Errorf("no bound method %s", name));
    return;
  }
  // Shared with the task: a task that cannot be started is answered here.
  auto finish = std::make_shared<std::function<void(Result<Value>)>>(std::move(done));
  Error started = tasks_.Go([method = it->second, name, args = std::move(args), finish] {
    // A task's exception would end the program; it ends the call instead.
    Result<Value> result = [&]() -> Result<Value> {
      try {
        return method(args);
      } catch (const std::exception& e) {
        return util::Errorf("%s: %s", name, e.what());
      }
    }();
    (*finish)(std::move(result));
  });
  if (started) (*finish)(util::Errorf("%s: %v", name, started));
}

}  // namespace kelm::desktop::shell
