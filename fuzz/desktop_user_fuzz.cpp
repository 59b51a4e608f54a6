// The desktop user behind kelm-ui running as root, from PKEXEC_UID and
// SUDO_UID as the environment gives them: the input is the one value, a
// NUL, and the other (a missing NUL leaves SUDO_UID unset). The user is
// never root and is exactly the decimal id of the variable that names one.
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/shell/browser_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto nul = input.find('\0');
  std::string pkexec = input.substr(0, nul);
  std::string sudo = nul == std::string::npos ? "" : input.substr(nul + 1);
  // A value holds no NUL of its own: the environment ends it there.
  sudo = sudo.substr(0, sudo.find('\0'));
  const char* sudo_uid = nul == std::string::npos ? nullptr : sudo.c_str();

  auto uid = kelm::desktop::shell::DesktopUser(pkexec.c_str(), sudo_uid);
  if (!uid) return 0;
  if (*uid == 0) __builtin_trap();
  const std::string& named = pkexec.empty() ? sudo : pkexec;
  if (std::to_string(*uid) != named.substr(named.find_first_not_of('0'))) __builtin_trap();
  return 0;
}
