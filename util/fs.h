// Small file-system helpers shared by the file writers of util; the
// system's calls are in fs_linux.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace kelm::util {

// Permission bits of a file or folder in the usual octal form (0600 is
// read and write for the owner alone).
struct FilePerms {
  uint32_t bits = 0;
};

// An error for a failed system call on path, as "<op> <path>: <reason>".
Error SysError(std::string_view op, const std::string& path, int err);

// Creates dir and every missing parent with perms; a folder that exists is
// fine. The empty name is no folder and fails.
Error MakeDirs(const std::string& dir, FilePerms perms);

// The whole content of the file at path; errors as "open <path>: <reason>"
// or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

struct FileInfo {
  int64_t size = 0;
  FilePerms perms;
};

// What is at path (links followed): nothing when there is no such entry or
// a part of path is no folder; errors as "stat <path>: <reason>".
Result<std::optional<FileInfo>> StatPath(const std::string& path);

// The entry names in folder dir; none when it cannot be read.
std::vector<std::string> ListFolder(const std::string& dir);

// Errors as "rename <from>: <reason>".
Error RenameFile(const std::string& from, const std::string& to);
// Removes a file; false when it could not.
bool RemoveFile(const std::string& path);

// An open file or folder, closed when the owner goes. Errors name the path
// as "<op> <path>: <reason>".
class File {
 public:
  enum class Mode {
    kRead,
    // Reading, but never through a link, and never waiting for whatever a
    // special file would wait for.
    kReadNoFollow,
    kFolder,
    kAppend,           // an existing file, written at its end
    kCreateExclusive,  // a new file that must not exist yet
    kCreateTruncate,   // created, or emptied when it exists
    kCreateTruncateAppend,
  };
  // perms are those of a file that is created.
  static Result<File> Open(const std::string& path, Mode mode, FilePerms perms = {0600});

  File() = default;
  File(File&&) noexcept = default;
  File& operator=(File&&) noexcept = default;

  bool valid() const { return fd_.valid(); }
  const std::string& path() const { return path_; }

  // One read or write, retried when a signal interrupts it; the count of
  // bytes moved (0 at the end of the file).
  Result<size_t> Read(char* buf, size_t len);
  Result<size_t> Write(std::string_view text);
  // The whole text.
  Error WriteAll(std::string_view text);
  // Flushes the content to the disk ("sync").
  Error Sync();
  // Flushes a folder's entries, so that a rename in it survives a crash; a
  // file system that cannot flush a folder needs not and succeeds.
  Error SyncFolder();
  Result<FileInfo> Info();
  Error Close();

  // An advisory lock on the file that the system drops with the last
  // descriptor that holds it. Waiting ones retry when a signal interrupts
  // them; false when the lock was not taken.
  enum class Lock { kShared, kExclusive };
  bool TakeLock(Lock kind, bool wait);
  void ReleaseLock();
  // A second owner of the same open file (and of its locks).
  Result<File> Duplicate() const;

  // The descriptor, for libraries that take one over (it stays owned).
  const UniqueFd& fd() const { return fd_; }
  // Hands the descriptor over to the caller.
  int release() { return fd_.release(); }

 private:
  File(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  UniqueFd fd_;
};

}  // namespace kelm::util
