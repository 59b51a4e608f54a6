#include "util/json_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "util/format.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/rand.h"

namespace kelm::util {
namespace {

// Closes the file and removes it unless it was renamed away. From its
// creation until the rename, the file carries a lock (held through a
// second owner of the open file, which Close leaves open): a temporary file
// without one belongs to a writer that is gone.
class TempFile {
 public:
  explicit TempFile(File file) : file_(std::move(file)), path_(file_.path()) {
    if (auto lock = file_.Duplicate()) {
      lock_ = std::move(*lock);
      lock_.TakeLock(File::Lock::kExclusive, true);
    }
  }
  ~TempFile() {
    (void)file_.Close();
    if (!renamed_) RemoveFile(path_);
    (void)lock_.Close();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  File& file() { return file_; }
  const std::string& path() const { return path_; }
  Error Close() { return file_.Close(); }
  void MarkRenamed() { renamed_ = true; }

 private:
  File file_;
  std::string path_;
  File lock_;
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
  explicit FolderLock(const std::string& dir) {
    auto folder = File::Open(dir, File::Mode::kFolder);
    if (folder) {
      folder_ = std::move(*folder);
    } else {
      open_error_ = folder.error();
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  bool TryExclusive() { return folder_.TakeLock(File::Lock::kExclusive, false); }
  bool Shared() { return folder_.TakeLock(File::Lock::kShared, true); }
  void Release() { folder_.ReleaseLock(); }
  // Flushes the folder's entries (see File::SyncFolder); the error of its
  // opening when it could not be opened.
  Error Sync() { return folder_.valid() ? folder_.SyncFolder() : open_error_; }

 private:
  File folder_;
  Error open_error_;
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
  for (const std::string& entry : ListFolder(dir)) {
    if (!IsTempFileOf(entry, name)) continue;
    std::string path = dir + entry;
    auto file = File::Open(path, File::Mode::kReadNoFollow);
    if (!file) continue;
    if (file->TakeLock(File::Lock::kExclusive, false)) RemoveFile(path);
  }
}

}  // namespace

Error WriteJson(const std::string& path, const nlohmann::ordered_json& value) {
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (Error err = MakeDirs(dir, FilePerms{0750})) return err;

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
  auto file = File::Open(temp_path, File::Mode::kCreateExclusive, FilePerms{0600});
  if (!file) return file.error();
  TempFile temp(std::move(*file));
  folder.Release();

  if (Error err = temp.file().WriteAll(text)) return err;
  if (Error err = temp.file().Sync()) return err;
  if (Error err = temp.Close()) return err;
  if (Error err = RenameFile(temp.path(), path)) return err;
  temp.MarkRenamed();
  // The new file is in place; a folder that could not be flushed only
  // makes it less sure to outlive a crash.
  if (Error err = folder.Sync()) {
    log::Warnf("wrote %s, but its folder was not flushed: %v", path, err);
  }
  return {};
}

bool NestedDeeperThan(std::string_view text, int depth) {
  int open = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++open > depth) return true;
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return false;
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
