// The Linux side of opening the browser: who the desktop user is.
#pragma once

#include <sys/types.h>

#include <optional>

namespace kelm::desktop::shell {

// The desktop user behind a program that runs as root: the user whose id
// PKEXEC_UID (pkexec) or else SUDO_UID (sudo) holds, given as those
// variables' values (null when unset). None for root itself, or when
// neither holds a plain decimal user id.
std::optional<uid_t> DesktopUser(const char* pkexec_uid, const char* sudo_uid);

}  // namespace kelm::desktop::shell
