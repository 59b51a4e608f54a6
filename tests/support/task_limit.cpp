#include "tests/support/task_limit.h"

#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "util/format.h"
#include "util/strings.h"

namespace kelm::testsupport {
namespace {

namespace fs = std::filesystem;

Error WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  if (!out) return util::Errorf("cannot write \"%s\" to %s", text, path);
  return {};
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The number at the start of text, up to its line end.
std::optional<int> LeadingNumber(std::string_view text) {
  return util::ParseNumber<int>(text.substr(0, text.find('\n')));
}

// The folder under which a group with the pids controller can be made.
Result<std::string> PidsRoot() {
  if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs")) return std::string("/sys/fs/cgroup/pids");
  const std::string v2 = "/sys/fs/cgroup";
  if (ReadText(v2 + "/cgroup.controllers").find("pids") != std::string::npos) {
    if (Error err = WriteText(v2 + "/cgroup.subtree_control", "+pids")) return err;
    return v2;
  }
  return NewError("this machine's control groups have no pids controller");
}

}  // namespace

Result<std::unique_ptr<TaskLimit>> TaskLimit::Make(int tasks) {
  auto root = PidsRoot();
  if (!root) return root.error();
  std::string dir = *root + "/kelm-test-" + std::to_string(::getpid()) + "-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  std::error_code ec;
  if (!fs::create_directory(dir, ec)) return util::Errorf("cannot make %s: %s", dir, ec.message());
  std::unique_ptr<TaskLimit> limit(new TaskLimit(dir));
  if (Error err = WriteText(dir + "/pids.max", std::to_string(tasks))) return err;
  return limit;
}

TaskLimit::~TaskLimit() {
  // A group is removed once its last task has gone, which the kernel
  // notes a moment after the process was reaped.
  for (int i = 0; i < 100; ++i) {
    if (::rmdir(dir_.c_str()) == 0 || errno == ENOENT) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<int> TaskLimit::Current() const {
  auto n = LeadingNumber(ReadText(dir_ + "/pids.current"));
  if (!n) return util::Errorf("cannot read %s/pids.current", dir_);
  return *n;
}

Result<int> TaskLimit::Refused() const {
  // "max N": how often a fork or a thread was refused.
  std::string events = ReadText(dir_ + "/pids.events");
  auto at = events.find("max ");
  if (at == std::string::npos) return util::Errorf("cannot read %s/pids.events", dir_);
  auto n = LeadingNumber(std::string_view(events).substr(at + 4));
  if (!n) return util::Errorf("cannot read %s/pids.events", dir_);
  return *n;
}

}  // namespace kelm::testsupport
