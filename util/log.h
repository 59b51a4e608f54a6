// The one process-wide leveled logger.
//
// Lines are key=value text: time (RFC 3339, local time with its offset),
// level, msg and, only at level debug, file (the caller's source file base
// name and line). Until InitLog has run, and after a failed InitLog, the
// logger writes at level info to the standard error stream.
//
// Messages are printf-style formats (util/format.h):
//   log::Errorf("failed listening on UDP port %d: [%s]", port, err);
//
// Every argument shows at most kMaxValueBytes of its text (its start and
// its end around a marker of what was cut). Arguments are where outside
// text enters a line (a peer's key, a candidate, a management answer, a
// server's error text), so none can make a line of megabytes and push the
// log's history out; the format itself, always our own text, is never cut.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/format.h"
#include "util/result.h"

namespace kelm::log {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
// clang 14, which builds the fuzz targets, lacks the builtin that
// std::source_location needs on this standard library; its file and line
// builtins serve the same way as default arguments.
struct SourceLocation {
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};
#endif

// Most severe first.
enum class Level { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// The level's name in a line: "panic", "fatal", "error", "warning", "info",
// "debug", "trace".
std::string_view LevelName(Level level);

// Parses a level name without regard to case; "warn" and "warning" both
// name Warn. The error quotes the rejected text.
Result<Level> ParseLevel(std::string_view name);

// A format together with the place in the source that logs it.
struct Format {
  Format(const char* format, SourceLocation caller = SourceLocation::current())
      : text(format), where(caller) {}
  std::string_view text;
  SourceLocation where;
};

// Whether a line of this level is written at the current level.
bool Enabled(Level level);
Level CurrentLevel();

// The most bytes of one argument's text that a line shows.
inline constexpr size_t kMaxValueBytes = 256;

// Writes one line with an already formatted message.
void Write(Level level, std::string_view message, const SourceLocation& where);

// An argument as a line shows it.
inline util::FmtArg LineArg(util::FmtArg arg) {
  arg.Bound(kMaxValueBytes);
  return arg;
}

// The message of a line: the format with its arguments bounded.
template <class... A>
std::string LineMessage(std::string_view format, const A&... args) {
  return util::FormatArgs(format, {LineArg(args)...});
}

template <class... A>
void Logf(Level level, const Format& f, const A&... args) {
  if (!Enabled(level)) return;
  Write(level, LineMessage(f.text, args...), f.where);
}

template <class... A>
void Tracef(Format f, const A&... a) {
  Logf(Level::Trace, f, a...);
}
template <class... A>
void Debugf(Format f, const A&... a) {
  Logf(Level::Debug, f, a...);
}
template <class... A>
void Infof(Format f, const A&... a) {
  Logf(Level::Info, f, a...);
}
template <class... A>
void Warnf(Format f, const A&... a) {
  Logf(Level::Warn, f, a...);
}
template <class... A>
void Errorf(Format f, const A&... a) {
  Logf(Level::Error, f, a...);
}

// Logs at fatal level, then ends the process with exit status 1.
[[noreturn]] void FatalMessage(std::string_view message, const SourceLocation& where);
template <class... A>
[[noreturn]] void Fatalf(Format f, const A&... a) {
  FatalMessage(LineMessage(f.text, a...), f.where);
}

// Sets the level, the output and the line format: level is a level name,
// path a log file path, or "console" or empty for the standard error
// stream. On failure nothing of the logger changes.
Error InitLog(std::string_view level, std::string_view path);

// Flushes the output and stops the log file's background work. Called once
// at the end of the program; lines logged afterwards go to standard error.
void Shutdown();

// The line form, for tests: one line without its line end.
std::string FormatLine(std::string_view time, Level level, std::string_view message,
                       std::string_view file);

// A value as the line form writes it: bare when it holds only ASCII
// letters, digits and + - . / @ ^ _, else quoted with escapes.
std::string QuoteValue(std::string_view value);

}  // namespace kelm::log
