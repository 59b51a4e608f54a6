#include "util/rotating_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "util/format.h"
#include "util/fs.h"

namespace kelm::util {
RotatingFileSink::RotatingFileSink(std::string path) : path_(path), tidier_(std::move(path)) {}

RotatingFileSink::~RotatingFileSink() { CloseFile(); }

void RotatingFileSink::CloseFile() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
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
  if (fd_ < 0) {
    if (Error err = OpenExistingOrNew(line.size())) return err;
  }
  if (size_ + len > kLogMaxSize) {
    if (Error err = Rotate()) return err;
  }
  while (!line.empty()) {
    ssize_t n = write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("write", path_, errno);
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Error RotatingFileSink::OpenExistingOrNew(size_t first_write) {
  tidier_.Request();
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return OpenNew();
    return SysError("stat", path_, errno);
  }
  if (st.st_size + static_cast<int64_t>(first_write) >= kLogMaxSize) return Rotate();
  int fd = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return OpenNew();
  fd_ = fd;
  size_ = st.st_size;
  return {};
}

// Moves an existing file aside under its rotated name and opens a new,
// empty one under the configured name.
Error RotatingFileSink::OpenNew() {
  auto slash = path_.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeDirs(path_.substr(0, slash), 0750)) return err;
  }
  mode_t mode = 0600;
  struct stat st {};
  if (stat(path_.c_str(), &st) == 0) {
    mode = st.st_mode & 0777;
    std::string rotated = RotatedFileName(path_, std::chrono::system_clock::now());
    if (rename(path_.c_str(), rotated.c_str()) != 0) return SysError("rename", path_, errno);
  }
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return SysError("open", path_, errno);
  fd_ = fd;
  size_ = 0;
  return {};
}

Error RotatingFileSink::Rotate() {
  CloseFile();
  Error err = OpenNew();
  tidier_.Request();
  return err;
}

spdlog::sink_ptr NewRotatingFileSink(const std::string& path) {
  return std::make_shared<RotatingFileSink>(path);
}

}  // namespace kelm::util
