/*
 * Gives tests a root-owned install of this build's kelm and clears a SysV service that a test left
 * behind. A program counts as a test's when its path holds the install marker or equals this
 * build's binary. RemoveTestService applies that rule to both the running process's executable and
 * the script's DAEMON line.
 */
#include "tests/support/kelm_service.h"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "cmd/exec.h"
#include "tests/support/programs.h"
#include "tests/support/temp_dir.h"
#include "util/format.h"

namespace kelm::testsupport {

namespace fs = std::filesystem;

namespace {

// In the name of every folder that InstalledKelm makes, so that a service
// left by a killed test is known as a test's.
constexpr const char* kInstallMarker = "kelm-test-install-";

// An empty path, as ScriptProgram gives for a script without DAEMON, never matches.
bool IsTestKelm(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  return path.find(std::string("/") + kInstallMarker) != std::string::npos ||
         path == fs::canonical(KelmBinary(), ec).string();
}

}  // namespace

Result<std::unique_ptr<InstalledKelm>> InstalledKelm::Make() {
  std::unique_ptr<InstalledKelm> k(new InstalledKelm());
  std::string tmpl =
      (fs::temp_directory_path() / (std::string(kInstallMarker) + "XXXXXX")).string();
  // mkdtemp fills in XXXXXX in place and creates the folder with mode 0700.
  if (::mkdtemp(tmpl.data()) == nullptr) return NewError("mkdtemp failed");
  k->prefix_ = tmpl;
  auto [r, err] =
      cmd::Exec({KELM_CMAKE,
                 {"--install", KELM_BUILD_DIR, "--prefix", k->prefix_, "--component", "kelm"},
                 "",
                 false});
  if (err) return err;
  if (r.ExitCode != 0) return util::Errorf("cmake --install: %s%s", r.Stdout, r.Stderr);
  k->path_ = k->prefix_ + "/bin/kelm";
  return k;
}

InstalledKelm::~InstalledKelm() {
  std::error_code ec;
  fs::remove_all(prefix_, ec);
}

bool Alive(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  // The state letter follows the last ")" because the command name in stat may itself hold
  // parentheses.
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

// The program that the init script runs (its DAEMON line).
std::string ScriptProgram() {
  std::string text = ReadFile(kServiceScript);
  size_t at = text.find("\nDAEMON='");
  if (at == std::string::npos) return "";
  // 9 is the length of "\nDAEMON='", so at points at the program, which runs to the next quote.
  at += 9;
  return text.substr(at, text.find('\'', at) - at);
}

void RemoveTestService() {
  if (pid_t pid = ServicePid(); pid > 0) {
    std::error_code ec;
    std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    // A deleted executable's link ends in " (deleted)", which is cut off here; without it, rfind
    // gives npos and the whole path stays.
    if (!exe.empty() && IsTestKelm(exe.substr(0, exe.rfind(" (deleted)")))) {
      ::kill(pid, SIGKILL);
      WaitGone(pid);
    }
  }
  if (fs::exists(kServiceScript) && IsTestKelm(ScriptProgram())) {
    fs::remove(kServiceScript);
    (void)cmd::Exec({"update-rc.d", {"kelm", "remove"}, "", false});
  }
  // The pid file is removed only when no script remains, so another program's service keeps its
  // pid file.
  if (!fs::exists(kServiceScript)) fs::remove(kServicePidFile);
}

}  // namespace kelm::testsupport
