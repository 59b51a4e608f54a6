/*
 * A spdlog sink that formats each message and appends it to one file, rotating when a line would
 * take the file to kLogMaxSize. The file opens at the first line, appending to an existing file
 * when there is room; a rotation renames the current file to its stamped name and starts an empty
 * one. Each open and each rotation asks the tidier to deal with old copies on its own thread.
 * size_ counts bytes written, so the limit is checked without reading the file's size again.
 */
#include "util/detail/rotating_file.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "util/format.h"
#include "util/fs.h"

namespace kelm::util {
RotatingFileSink::RotatingFileSink(std::string path) : path_(path), tidier_(std::move(path)) {}

RotatingFileSink::~RotatingFileSink() { CloseFile(); }

void RotatingFileSink::CloseFile() { (void)file_.Close(); }

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  // Failures go straight to standard error; when opening failed the file stays closed, so the next
  // line tries again.
  if (Error err = WriteLine(std::string_view(buf.data(), buf.size()))) {
    std::string text = Sprintf("Failed to write to log, %v\n", err);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
}

Error RotatingFileSink::WriteLine(std::string_view line) {
  const auto len = static_cast<int64_t>(line.size());
  if (len > kLogMaxSize) {
    return Errorf("write length %d exceeds maximum file size %d", len, kLogMaxSize);
  }
  if (!file_.valid()) {
    if (Error err = OpenExistingOrNew(line.size())) return err;
  }
  // Rotation comes before the write, so a line that would pass the limit starts the new file;
  // reaching the limit exactly is allowed here.
  if (size_ + len > kLogMaxSize) {
    if (Error err = Rotate()) return err;
  }
  // Loops until every byte is written, as a write may take only part of the line.
  while (!line.empty()) {
    auto n = file_.Write(line);
    if (!n) return n.error();
    size_ += static_cast<int64_t>(*n);
    line.remove_prefix(*n);
  }
  return {};
}

Error RotatingFileSink::OpenExistingOrNew(size_t first_write) {
  // Asked at the first open so copies left from earlier runs are tidied as well.
  tidier_.Request();
  auto info = StatPath(path_);
  if (!info) return info.error();
  if (!*info) return OpenNew();
  // Here reaching the limit exactly already rotates: an old size of limit minus 10 with a 10-byte
  // line rotates before writing.
  if ((*info)->size + static_cast<int64_t>(first_write) >= kLogMaxSize) return Rotate();
  auto file = File::Open(path_, File::Mode::kAppend);
  // If appending cannot open the file, OpenNew moves it aside and starts afresh.
  if (!file) return OpenNew();
  file_ = std::move(*file);
  size_ = (*info)->size;
  return {};
}

// Moves an existing file aside under its rotated name and opens a new,
// empty one under the configured name.
Error RotatingFileSink::OpenNew() {
  auto slash = path_.rfind('/');
  // slash > 0 skips a path whose only slash is the root's.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(path_.substr(0, slash), FilePerms{0750})) return err;
  }
  FilePerms perms{0600};
  // A new file keeps the old file's permissions; the first file ever gets 0600.
  if (auto info = StatPath(path_); info && *info) {
    perms = (*info)->perms;
    std::string rotated = RotatedFileName(path_, std::chrono::system_clock::now());
    if (Error err = RenameFile(path_, rotated)) return err;
  }
  auto file = File::Open(path_, File::Mode::kCreateTruncateAppend, perms);
  if (!file) return file.error();
  file_ = std::move(*file);
  size_ = 0;
  return {};
}

Error RotatingFileSink::Rotate() {
  CloseFile();
  Error err = OpenNew();
  // Tidying is asked for even when OpenNew failed.
  tidier_.Request();
  return err;
}

spdlog::sink_ptr NewRotatingFileSink(const std::string& path) {
  return std::make_shared<RotatingFileSink>(path);
}

}  // namespace kelm::util
