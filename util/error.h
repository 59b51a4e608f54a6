// Error values.
//
// An Error is either empty (success) or refers to an immutable error object
// that carries a text and, where it wraps another error, that cause. Errors
// are compared by identity: two Errors are equal when they refer to the same
// object, which is how shared error values such as ErrCanceled are told apart
// from errors that merely have the same text. Kinds that callers must tell
// apart are subclasses of ErrorBase, found along the cause chain with As<T>().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace kelm {

class Error;

// The interface of every error object. Subclasses compute their text on
// demand from their own fields.
class ErrorBase {
 public:
  virtual ~ErrorBase() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause; empty when this error wraps nothing.
  virtual Error Unwrap() const;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::shared_ptr<const ErrorBase> impl) : impl_(std::move(impl)) {}

  // True when this holds an error (the opposite of success).
  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The error's text; "<nil>" for success, as a printed empty error reads.
  std::string Message() const;
  Error Unwrap() const;

  // Identity along the cause chain: this error or one of its causes is the
  // very object that target refers to.
  bool Is(const Error& target) const;

  // The first error in the cause chain (this one included) of type T.
  template <class T>
  const T* As() const {
    for (Error e = *this; e; e = e.Unwrap()) {
      if (auto* t = dynamic_cast<const T*>(e.impl_.get())) return t;
    }
    return nullptr;
  }

  const ErrorBase* get() const { return impl_.get(); }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorBase> impl_;
};

// A plain error with a fixed text and an optional cause.
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text, Error cause = {})
      : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Error Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};

// A new error with the given text.
Error NewError(std::string text);

// A new error with the given text that wraps cause.
Error WrapError(std::string text, Error cause);

// Makes an error object of type T from the arguments.
template <class T, class... A>
Error MakeError(A&&... args) {
  return Error(std::make_shared<const T>(std::forward<A>(args)...));
}

// Drops an error on purpose, where the caller goes on the same whatever
// happened (a clean-up after another failure, a destructor, a best-effort
// step). why says in the code what makes that right; nothing is logged.
inline void IgnoreError(const Error& /*err*/, std::string_view /*why*/) {}

// The shared errors of a context that has ended.
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

}  // namespace kelm
