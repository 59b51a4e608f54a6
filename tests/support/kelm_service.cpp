#include "tests/support/kelm_service.h"

#include <signal.h>

#include <filesystem>
#include <thread>

#include "cmd/exec.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"

namespace kelm::testsupport {

namespace fs = std::filesystem;

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool WaitGone(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; Alive(pid);) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

pid_t ServicePid() {
  std::string text = ReadFile(kServicePidFile);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

void RemoveTestService() {
  const std::string kelm = fs::canonical(KelmBinary()).string();
  if (pid_t pid = ServicePid(); pid > 0) {
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string() == kelm) {
      ::kill(pid, SIGKILL);
      WaitGone(pid);
    }
  }
  if (fs::exists(kServiceScript) && ReadFile(kServiceScript).find(kelm) != std::string::npos) {
    fs::remove(kServiceScript);
    (void)cmd::Exec({"update-rc.d", {"kelm", "remove"}, "", false});
  }
  if (!fs::exists(kServiceScript)) fs::remove(kServicePidFile);
}

}  // namespace kelm::testsupport
