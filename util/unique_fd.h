// The one owner of a file descriptor: closed when the owner goes, unless it
// was released or closed before.
#pragma once

#include <utility>

#include "util/error.h"

namespace kelm::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { IgnoreError(Close(), "a destructor has no one to tell"); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      IgnoreError(Close(), "the old descriptor is given up either way");
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now; the error of the close, if any. The owner is
  // empty afterwards either way.
  Error Close();

 private:
  int fd_ = -1;
};

}  // namespace kelm::util
