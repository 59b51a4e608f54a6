// Opening a web address in the system browser, never as root: kelm-ui runs
// as root, the browser as the desktop user who started it.
#pragma once

#include <string>

#include "util/error.h"

namespace kelm::desktop::shell {

// Opens url with `gio open` (the desktop's own handler for the address)
// and waits, at most a few seconds, for the opener to hand it over. Run as
// a user other than root, as that user. Run as root, as the desktop user
// (DesktopUser in browser_linux.h), through setpriv with that user's
// groups and a fresh environment that keeps only the display's variables;
// and not at all when that user is unknown. The opener starts in a session
// of its own, with no terminal and no descriptor of this process's but
// standard streams on the null device.
Error OpenInBrowser(const std::string& url);

}  // namespace kelm::desktop::shell
