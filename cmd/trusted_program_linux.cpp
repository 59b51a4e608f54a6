#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "cmd/trusted_program.h"
#include "util/errno_text.h"
#include "util/format.h"

namespace kelm::cmd {
namespace {

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Why root alone cannot be sure of what is at path, or empty.
std::string Doubt(const std::string& path, const struct stat& st, bool sticky_allowed) {
  if (st.st_uid != 0) return util::Sprintf("%s is owned by uid %d, not by root", path, st.st_uid);
  bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // In a sticky folder nobody but root may rename or remove what root put
  // there.
  if (others_write && !(sticky_allowed && (st.st_mode & S_ISVTX))) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return util::Sprintf("%s is writable by users other than root (mode %s)", path, mode);
  }
  return "";
}

}  // namespace

Result<std::string> RootControlledProgram(const std::string& path) {
  auto refuse = [&](const std::string& why) {
    return util::Errorf("refusing to run %s as root: %s", path, why);
  };
  auto failed = [&](const std::string& what, int err) {
    return refuse(util::Sprintf("%s: %s", what, util::ErrnoText(err)));
  };
  if (path.empty() || path[0] != '/') return refuse("not an absolute path");

  char buf[PATH_MAX];
  std::string program;
  struct stat st {};
  if (::realpath(path.c_str(), buf) != nullptr) {
    program = buf;
    if (::stat(program.c_str(), &st) != 0) return failed(program, errno);
    if (!S_ISREG(st.st_mode)) return refuse(program + " is not a regular file");
    if (std::string why = Doubt(program, st, false); !why.empty()) return refuse(why);
  } else {
    // Nothing there at all (not even a link to nothing, whose target
    // someone else might make): only the folder matters.
    int err = errno;
    if (err != ENOENT || ::lstat(path.c_str(), &st) == 0) return failed(path, err);
    if (::realpath(Parent(path).c_str(), buf) == nullptr) return failed(Parent(path), errno);
    std::string folder = buf;
    program = (folder == "/" ? "" : folder) + path.substr(path.rfind('/'));
  }

  bool own_folder = true;
  for (std::string dir = Parent(program);; dir = Parent(dir)) {
    if (::stat(dir.c_str(), &st) != 0) return failed(dir, errno);
    if (std::string why = Doubt(dir, st, !own_folder); !why.empty()) return refuse(why);
    own_folder = false;
    if (dir == "/") break;
  }
  return program;
}

}  // namespace kelm::cmd
