/*
 * Implements fs.h over POSIX calls. File::Open maps each Mode to open flags and keeps the path
 * with the descriptor, so that every later call can name the path in its SysError text. Reads,
 * writes and waiting locks retry when a signal interrupts them, and locks are flock locks on the
 * owned descriptor.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fs.h"

namespace kelm::util {
namespace {

int OpenFlags(File::Mode mode) {
  switch (mode) {
    // Every mode sets O_CLOEXEC, so descriptors do not pass to programs started with exec.
    case File::Mode::kRead: return O_RDONLY | O_CLOEXEC;
    // O_NONBLOCK keeps the open from waiting, as on a FIFO with no writer. O_NOFOLLOW fails when
    // the last part of path is a symbolic link.
    case File::Mode::kReadNoFollow: return O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    case File::Mode::kFolder: return O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    case File::Mode::kAppend: return O_WRONLY | O_APPEND | O_CLOEXEC;
    case File::Mode::kCreateExclusive: return O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    case File::Mode::kCreateTruncate: return O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
    case File::Mode::kCreateTruncateAppend:
      return O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  }
  return O_RDONLY | O_CLOEXEC;
}

FileInfo InfoOf(const struct stat& st) {
  // Masking with 0777 keeps only the permission bits and drops the file type and set-id bits.
  return FileInfo{static_cast<int64_t>(st.st_size), FilePerms{st.st_mode & 0777u}};
}

}  // namespace

Error MakeDirs(const std::string& dir, FilePerms perms) {
  if (dir.empty()) return SysError("mkdir", dir, ENOENT);
  for (size_t i = 1; i <= dir.size(); ++i) {
    // Each prefix that ends before a slash is made in turn, and then the whole name: "a/b/c" tries
    // "a", "a/b", then "a/b/c". Starting at 1 skips the empty prefix of an absolute path.
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    // EEXIST passes for any existing entry, folder or not. The stat below catches a final name
    // that is no folder.
    if (mkdir(part.c_str(), static_cast<mode_t>(perms.bits)) != 0 && errno != EEXIST) {
      return SysError("mkdir", part, errno);
    }
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return SysError("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return SysError("mkdir", dir, ENOTDIR);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::kRead);
  if (!file) return file.error();
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    auto n = file->Read(buf, sizeof buf);
    if (!n) return n.error();
    // A read of 0 bytes marks the end of the file; any failed read drops what was read so far.
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

Result<std::optional<FileInfo>> StatPath(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return std::optional<FileInfo>(InfoOf(st));
  if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileInfo>();
  return SysError("stat", path, errno);
}

std::vector<std::string> ListFolder(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) names.emplace_back(e->d_name);
  closedir(d);
  return names;
}

Error RenameFile(const std::string& from, const std::string& to) {
  // The error text names only from, not to.
  if (rename(from.c_str(), to.c_str()) != 0) return SysError("rename", from, errno);
  return {};
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

Result<File> File::Open(const std::string& path, Mode mode, FilePerms perms) {
  // perms count only when the flags create the file, and the process umask still narrows them.
  int fd = open(path.c_str(), OpenFlags(mode), static_cast<mode_t>(perms.bits));
  if (fd < 0) return SysError("open", path, errno);
  return File(path, UniqueFd(fd));
}

Result<size_t> File::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = read(fd_.get(), buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR restarts the same call; any other errno becomes an error that names the path.
    if (errno != EINTR) return SysError("read", path_, errno);
  }
}

Result<size_t> File::Write(std::string_view text) {
  for (;;) {
    ssize_t n = write(fd_.get(), text.data(), text.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return SysError("write", path_, errno);
  }
}

Error File::WriteAll(std::string_view text) {
  // Write may move fewer bytes than asked, so the rest is passed again until nothing is left.
  while (!text.empty()) {
    auto n = Write(text);
    if (!n) return n.error();
    text.remove_prefix(*n);
  }
  return {};
}

Error File::Sync() {
  if (fsync(fd_.get()) != 0) return SysError("sync", path_, errno);
  return {};
}

Error File::SyncFolder() {
  // EINVAL, which fsync gives where the file system cannot sync this kind of file, counts as
  // success.
  if (fsync(fd_.get()) != 0 && errno != EINVAL) return SysError("sync", path_, errno);
  return {};
}

Result<FileInfo> File::Info() {
  struct stat st {};
  if (fstat(fd_.get(), &st) != 0) return SysError("stat", path_, errno);
  return InfoOf(st);
}

Error File::Close() {
  // The descriptor is given up first, so the File is invalid afterwards whether close succeeds or
  // not, and a second Close succeeds.
  int fd = fd_.release();
  if (fd < 0 || close(fd) == 0) return {};
  return SysError("close", path_, errno);
}

bool File::TakeLock(Lock kind, bool wait) {
  if (!fd_) return false;
  // With LOCK_NB, a lock held by another open file fails at once, and TakeLock returns false.
  int how = (kind == Lock::kShared ? LOCK_SH : LOCK_EX) | (wait ? 0 : LOCK_NB);
  while (flock(fd_.get(), how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

void File::ReleaseLock() {
  if (fd_) flock(fd_.get(), LOCK_UN);
}

Result<File> File::Duplicate() const {
  // The copy shares the open file description, so a flock taken through either descriptor is the
  // same lock.
  int fd = dup(fd_.get());
  if (fd < 0) return SysError("dup", path_, errno);
  return File(path_, UniqueFd(fd));
}

}  // namespace kelm::util
