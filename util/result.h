// Result<T>: a value or an error, for operations that give one or the other.
#pragma once

#include <cassert>
#include <optional>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace kelm {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}
  // An error result; err must hold an error.
  Result(Error err) : err_(std::move(err)) { assert(err_); }

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return err_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::optional<T> value_;
  Error err_;
};

// Drops a result, value and error alike, on purpose (see IgnoreError for an
// Error): for calls made only for what they do.
template <class T>
void IgnoreError(const Result<T>& /*result*/, std::string_view /*why*/) {}

}  // namespace kelm
