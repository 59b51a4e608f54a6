/*
 * Splits a dump path into a folder and a name, checks the folder's owner and mode, and opens the
 * folder once. Each dump is then written into a sibling .new file, which is renamed over the name.
 * Both steps go through the held folder descriptor, so renaming the folder's path later does not
 * move where the writes land.
 */
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/shell/text_dump.h"
#include "util/errno_text.h"
#include "util/format.h"

namespace kelm::desktop::shell {

Result<std::unique_ptr<TextDump>> TextDump::Open(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A bare name uses the working folder, /x keeps / as its folder, and a/b/c gives a/b.
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  // A trailing slash, as in a/, leaves the name empty and is refused here.
  if (name.empty() || name == "." || name == "..") return util::Errorf("%s names no file", path);
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) {
    return util::Errorf("%s: %s", folder, util::ErrnoText(errno));
  }
  util::UniqueFd dir(::open(resolved, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return util::Errorf("%s: %s", resolved, util::ErrnoText(errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0 || st.st_uid != ::geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return util::Errorf("%s must belong to uid %d and be writable by nobody else", resolved,
                        ::geteuid());
  }
  return std::unique_ptr<TextDump>(new TextDump(std::move(dir), resolved, name));
}

Error TextDump::Write(const std::string& text) {
  std::string temp = name_ + ".new";
  util::UniqueFd fd(::openat(dir_.get(), temp.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return util::Errorf("%s/%s: %s", folder_, temp, util::ErrnoText(errno));
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried; a zero or other failing return stops the loop.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // errno is saved before the close can change it, and a close error replaces it only when every
  // write succeeded.
  int err = errno;
  if (int close_err = fd.CloseErrno(); close_err != 0 && ok) {
    ok = false;
    err = close_err;
  }
  // A .new file left behind here is truncated by the next Write.
  if (!ok) return util::Errorf("%s/%s: %s", folder_, temp, util::ErrnoText(err));
  // A rename replaces whatever the name held, a link included, and never
  // follows it.
  if (::renameat(dir_.get(), temp.c_str(), dir_.get(), name_.c_str()) != 0) {
    return util::Errorf("%s/%s: %s", folder_, name_, util::ErrnoText(errno));
  }
  return {};
}

}  // namespace kelm::desktop::shell
