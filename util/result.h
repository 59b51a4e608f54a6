// Result<T>: a value or an error, for operations that give one or the other.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace kelm {
namespace detail {

// A result used against its kind ends the process at once, in every build:
// going on would read a value that is not there. The message goes to the
// standard error stream, with the error's text, which by the rules of this
// code base never holds a secret (errors are made to be logged).
[[noreturn]] void ValueOfFailedResult(const Error& err);
[[noreturn]] void FailedResultWithoutError();

}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // An error result; err must hold an error, or the process ends.
  Result(Error err) : err_(std::move(err)) {
    if (!err_) detail::FailedResultWithoutError();
  }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  // The value; on a failed result the process ends with the error's text.
  T& value() & {
    Check();
    return *value_;
  }
  const T& value() const& {
    Check();
    return *value_;
  }
  T&& value() && {
    Check();
    return std::move(*value_);
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  void Check() const {
    if (!ok()) [[unlikely]]
      detail::ValueOfFailedResult(err_);
  }

  std::optional<T> value_;
  Error err_;
};

// Drops a result, value and error alike, on purpose (see IgnoreError for an
// Error): for calls made only for what they do.
template <class T>
void IgnoreError(const Result<T>& /*result*/, std::string_view /*why*/) {}

}  // namespace kelm
