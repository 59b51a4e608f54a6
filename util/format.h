// printf-style message texts.
//
// Every log line and error text of the program is written as a format with
// the verbs %s (a text), %v (a value's text; an error's message), %d (a
// decimal integer), %w (an error's message, which Errorf also keeps as the
// new error's cause) and %% (a percent sign). Arguments are converted to
// their text form by FmtArg, so a format never reads past its arguments:
// a missing argument prints "%!s(MISSING)", an extra one
// "%!(EXTRA <text>)" and a verb that does not fit its argument
// "%!d(<text>)".
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace kelm::util {

// A duration in the short text form "1h2m3.5s", "37.5s", "30s", "1.5ms",
// "0s": the largest unit first, fractions without trailing zeros.
std::string DurationString(std::chrono::nanoseconds d);

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One argument of a format, converted to the forms the verbs need.
class FmtArg {
 public:
  FmtArg(const std::string& s) : text_(s) {}
  FmtArg(std::string_view s) : text_(s) {}
  FmtArg(const char* s) : text_(s ? s : "<nil>") {}
  FmtArg(bool b) : text_(b ? "true" : "false") {}
  FmtArg(char c) : text_(1, c), int_(c) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) FmtArg(T v)
      : text_(std::to_string(v)), int_(static_cast<long long>(v)) {}
  FmtArg(double v);
  FmtArg(const Error& e) : text_(e.Message()), err_(e), is_error_(true) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : text_(DurationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}
  template <HasStringMethod T>
  requires(!std::convertible_to<T, std::string_view>) FmtArg(const T& v) : text_(v.String()) {}

  const std::string& text() const { return text_; }
  const std::optional<long long>& integer() const { return int_; }
  // Keeps at most max bytes of the text, as Bounded (util/strings.h) does;
  // %d of an integer is not affected.
  void Bound(size_t max);
  bool is_error() const { return is_error_; }
  const Error& error() const { return err_; }

 private:
  std::string text_;
  std::optional<long long> int_;
  Error err_;
  bool is_error_ = false;
};

// Formats with the arguments in order. When wrapped is given, it receives
// the error argument of the first %w verb.
std::string FormatArgs(std::string_view format, std::initializer_list<FmtArg> args,
                       Error* wrapped = nullptr);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return FormatArgs(format, {FmtArg(args)...});
}

// A new error whose text is the formatted message; an error given for %w
// becomes its cause.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Error cause;
  std::string text = FormatArgs(format, {FmtArg(args)...}, &cause);
  return WrapError(std::move(text), std::move(cause));
}

}  // namespace kelm::util
