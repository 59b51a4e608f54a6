/*
 * Opens a web address with gio and, when the process runs as root, wraps that command so it runs
 * as the desktop user instead. OpenerCommand builds the argument list, DisplayVariables supplies
 * the few environment entries that user's desktop needs, and DesktopUser picks that user from what
 * pkexec or sudo leave behind. OpenInBrowser starts the list as a child with null streams and
 * polls it for a bounded time.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cmd/child_process.h"
#include "desktop/shell/browser.h"
#include "desktop/shell/browser_linux.h"
#include "util/format.h"
#include "util/strings.h"

namespace kelm::desktop::shell {
namespace {

// What a program on the desktop needs to reach the user's display and
// session; whatever else root's environment holds stays behind.
std::vector<std::string> DisplayVariables(uid_t uid) {
  std::vector<std::string> vars;
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY"}) {
    if (const char* v = std::getenv(name); v && *v) vars.push_back(std::string(name) + "=" + v);
  }
  std::string runtime = util::Sprintf("/run/user/%d", uid);
  struct stat st {};
  // The runtime folder is passed only when it is a directory owned by that user, and the bus only
  // when it lies inside and is owned by that user too; otherwise the opener gets neither.
  if (::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
    vars.push_back("XDG_RUNTIME_DIR=" + runtime);
    if (::stat((runtime + "/bus").c_str(), &st) == 0 && st.st_uid == uid) {
      vars.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus");
    }
  }
  return vars;
}

Result<std::vector<std::string>> OpenerCommand(const std::string& url) {
  auto gio = cmd::LookPath("gio");
  if (!gio) return gio.error();
  std::vector<std::string> open = {*gio, "open", url};
  if (::geteuid() != 0) return open;

  auto uid = DesktopUser(std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"));
  if (!uid) {
    return NewError(
        "the desktop user who started the program is unknown (no PKEXEC_UID or SUDO_UID)");
  }
  struct passwd pw {
  }, *found = nullptr;
  std::vector<char> buf(16384);
  // The user's entry supplies the primary group for --regid; an id with no entry is refused rather
  // than run with a guessed group.
  if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return util::Errorf("the desktop user %d is unknown to this system", *uid);
  }
  auto setpriv = cmd::LookPath("setpriv");
  if (!setpriv) return setpriv.error();
  auto env = cmd::LookPath("env");
  if (!env) return env.error();
  // For uid 1000 in group 1000 this gives setpriv --reuid=1000 --regid=1000 --init-groups
  // --reset-env -- env DISPLAY=... gio open URL. setpriv clears the environment, and env puts back
  // only the display variables before gio runs.
  std::vector<std::string> argv = {*setpriv,
                                   util::Sprintf("--reuid=%d", *uid),
                                   util::Sprintf("--regid=%d", pw.pw_gid),
                                   "--init-groups",
                                   "--reset-env",
                                   "--",
                                   *env};
  for (auto& v : DisplayVariables(*uid)) argv.push_back(std::move(v));
  argv.insert(argv.end(), open.begin(), open.end());
  return argv;
}

}  // namespace

std::optional<uid_t> DesktopUser(const char* pkexec_uid, const char* sudo_uid) {
  const char* text = pkexec_uid && *pkexec_uid ? pkexec_uid : sudo_uid;
  // PKEXEC_UID wins whenever it is set and non-empty, even if SUDO_UID is set too. More than ten
  // characters cannot be a 32-bit id and is refused before parsing.
  if (!text || !*text || std::string_view(text).size() > 10) return std::nullopt;
  auto id = util::ParseNumber<unsigned long>(text);
  // Zero is root itself and (uid_t)-1 or more does not fit, so "1000" gives 1000 while "0" gives
  // none.
  if (!id || *id == 0 || *id >= static_cast<unsigned long>(static_cast<uid_t>(-1))) {
    return std::nullopt;
  }
  return static_cast<uid_t>(*id);
}

Error OpenInBrowser(const std::string& url) {
  auto argv = OpenerCommand(url);
  if (!argv) return util::Errorf("not opening %s: %v", url, argv.error());
  cmd::SpawnOptions options;
  options.name = (*argv)[0];
  options.args.assign(argv->begin() + 1, argv->end());
  // The browser may inherit them and live on: no pipe that waits for it.
  options.stdin_mode = cmd::StdStream::kNull;
  options.stdout_mode = cmd::StdStream::kNull;
  options.stderr_mode = cmd::StdStream::kNull;
  // As the desktop user it must reach nothing of root's: not the terminal
  // kelm-ui was started from, not a descriptor kelm-ui holds.
  options.own_session = true;
  auto child = cmd::ChildProcess::Start(options);
  if (!child) return util::Errorf("not opening %s: %v", url, child.error());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::optional<int> status;
  // Polls every 20 ms for up to ten seconds; an opener still running at the deadline is stopped
  // and judged by the status Stop returns.
  while (!(status = (*child)->TryWait()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!status) status = (*child)->Stop();
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return util::Errorf("failed opening %s in the browser: %s ended with wait status %d", url,
                        options.name, *status);
  }
  return {};
}

}  // namespace kelm::desktop::shell
