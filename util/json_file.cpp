#include "util/json_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "util/format.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/rand.h"

namespace kelm::util {
namespace {

// Closes a descriptor and removes the temporary file it names unless it
// was renamed away. From its creation until the rename, the file carries a
// lock (held through a second descriptor, which Close leaves open): a
// temporary file without one belongs to a writer that is gone.
class TempFile {
 public:
  TempFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {
    lock_fd_ = dup(fd_);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
  }
  ~TempFile() {
    if (fd_ >= 0) close(fd_);
    if (!renamed_) unlink(path_.c_str());
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Error Close() {
    int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? Error{} : SysError("close", path_, errno);
  }
  void MarkRenamed() { renamed_ = true; }

 private:
  std::string path_;
  int fd_;
  int lock_fd_ = -1;
  bool renamed_ = false;
};

// The folder, open, with a lock on it that orders writers and the clean-up
// of killed writers' files: a writer holds it shared from the creation of
// its temporary file until that file carries its own lock, the clean-up
// holds it alone. So the clean-up never meets the file of a live writer
// that has no lock yet. The clean-up does not wait for the lock: when
// another writer holds it, the next write cleans up. A folder that cannot
// be opened or locked gets no clean-up; the write goes on.
class FolderLock {
 public:
  explicit FolderLock(const std::string& dir)
      : fd_(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), open_errno_(errno) {}
  ~FolderLock() {
    if (fd_ >= 0) close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  int fd() const { return fd_; }
  // Why the folder could not be opened, when fd() < 0.
  int open_errno() const { return open_errno_; }
  bool TryExclusive() { return Take(LOCK_EX | LOCK_NB); }
  bool Shared() { return Take(LOCK_SH); }
  void Release() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }

 private:
  bool Take(int how) {
    if (fd_ < 0) return false;
    while (flock(fd_, how) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  int fd_;
  int open_errno_;
};

// A temporary file of WriteJson for name: a dot, a decimal number, name.
bool IsTempFileOf(std::string_view entry, std::string_view name) {
  if (entry.size() < name.size() + 2 || entry[0] != '.' || !entry.ends_with(name)) return false;
  std::string_view number = entry.substr(1, entry.size() - name.size() - 1);
  return std::all_of(number.begin(), number.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// Removes the temporary files for name in dir that a writer left when it
// was killed before its rename: those whose lock nobody holds. A file that
// cannot be opened or locked is left alone; this never fails the write.
void RemoveAbandonedTempFiles(const std::string& dir, std::string_view name) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    if (!IsTempFileOf(e->d_name, name)) continue;
    std::string path = dir + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

Error WriteAll(int fd, const std::string& path, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path, errno);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes a folder's entries, so that a rename in it survives a crash.
// File systems that cannot flush a folder (EINVAL) need not.
Error SyncDir(const FolderLock& folder, const std::string& dir) {
  if (folder.fd() < 0) return SysError("open", dir, folder.open_errno());
  if (fsync(folder.fd()) != 0 && errno != EINVAL) return SysError("sync", dir, errno);
  return {};
}

}  // namespace

Error WriteJson(const std::string& path, const nlohmann::ordered_json& value) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (Error err = MakeDirs(dir, 0750)) return err;

  std::string text;
  try {
    text = value.dump(4);
  } catch (const nlohmann::json::exception&) {
    return NewError("json: a text is not valid UTF-8");
  }

  FolderLock folder(dir);
  if (folder.TryExclusive()) RemoveAbandonedTempFiles(dir, name);
  (void)folder.Shared();
  std::string temp_path = dir + "." + std::to_string(RandInt63n(int64_t{1} << 32)) + name;
  int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", temp_path, errno);
  TempFile temp(temp_path, fd);
  folder.Release();

  if (Error err = WriteAll(temp.fd(), temp.path(), text)) return err;
  if (fsync(temp.fd()) != 0) return SysError("sync", temp.path(), errno);
  if (Error err = temp.Close()) return err;
  if (rename(temp.path().c_str(), path.c_str()) != 0) return SysError("rename", temp.path(), errno);
  temp.MarkRenamed();
  // The new file is in place; a folder that could not be flushed only
  // makes it less sure to outlive a crash.
  if (Error err = SyncDir(folder, dir)) {
    log::Warnf("wrote %s, but its folder was not flushed: %v", path, err);
  }
  return {};
}

template <class Json>
Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    if (e.byte > text.size()) return NewError("json: unexpected end of JSON input");
    int line = 1;
    int column = 1;
    for (size_t i = 0; i + 1 < e.byte && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return Errorf("json: syntax error at line %d, column %d", line, column);
  } catch (const nlohmann::json::exception&) {
    return NewError("json: invalid text");
  }
}

template Result<nlohmann::ordered_json> ParseJson(std::string_view text);
template Result<nlohmann::json> ParseJson(std::string_view text);

Result<nlohmann::ordered_json> ReadJson(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return text.error();
  return ParseJson(*text);
}

}  // namespace kelm::util
