// Opening a web address in the system browser, never as root: kelm-ui runs
// as root, the browser as the desktop user who started it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "util/error.h"

namespace kelm::desktop::shell {

// The desktop user behind a program that runs as root: the user whose id
// PKEXEC_UID (pkexec) or else SUDO_UID (sudo) holds, given as those
// variables' values (null when unset). None for root itself, or when
// neither holds a plain decimal user id.
std::optional<uid_t> DesktopUser(const char* pkexec_uid, const char* sudo_uid);

// Opens url with `gio open` (the desktop's own handler for the address)
// and waits, at most a few seconds, for the opener to hand it over. Run as
// a user other than root, as that user. Run as root, as the desktop user
// (DesktopUser of this environment), through setpriv with that user's
// groups and a fresh environment that keeps only the display's variables;
// and not at all when that user is unknown.
Error OpenInBrowser(const std::string& url);

}  // namespace kelm::desktop::shell
