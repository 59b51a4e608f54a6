/*
 * Keeps one process-wide logger whose level, caller flag and output are held in atomics, so lines
 * can be written while InitLog or Shutdown swaps them. Each Logf call checks Enabled; Write then
 * builds a key=value line from the local time, level name, message and, when the caller flag is
 * set, the source file's base name and line, quoting each value through QuoteValue. The line goes
 * to whichever spdlog logger Output holds at that moment. That is standard error until InitLog
 * installs a rotating file sink. Shutdown puts standard error back and drops the old sink, and
 * FatalMessage runs Shutdown before it exits.
 */
#include "util/log.h"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "util/detail/rotating_file.h"
#include "util/local_time.h"
#include "util/strings.h"

namespace kelm::log {
namespace {

// Starts at Info with no caller field, which is how the logger behaves before InitLog or after it
// fails.
std::atomic<Level> g_level{Level::Info};
std::atomic<bool> g_caller{false};

std::shared_ptr<spdlog::logger> MakeLogger(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("kelm", std::move(sink));
  // Lines arrive fully formatted; the sink only adds the line end.
  logger->set_pattern("%v");
  // spdlog filters nothing and flushes every line; the level check happens earlier, in Enabled.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return logger;
}

std::shared_ptr<spdlog::logger> StderrLogger() {
  return MakeLogger(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

std::atomic<std::shared_ptr<spdlog::logger>>& Output() {
  // A function-local static is built on first use; each load copies the shared_ptr, so a logger
  // swapped out mid-line stays alive until that line is done.
  static std::atomic<std::shared_ptr<spdlog::logger>> output{StderrLogger()};
  return output;
}

std::string LocalTimeRfc3339() {
  util::LocalTime now = util::LocalTimeNow();
  std::string out = util::FormatLocalTime(now, "%Y-%m-%dT%H:%M:%S");
  long offset = static_cast<long>(now.utc_offset.count());
  // Zero offset is written as "Z"; otherwise, for example, 7200 gives "+02:00" and -19800 gives
  // "-05:30", since labs makes both parts positive and the sign is added separately.
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
  return out + buf;
}

bool IsBareChar(unsigned char c) {
  return std::isalnum(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' ||
         c == '_';
}

// The code point of the valid UTF-8 sequence at s[i] and its length, or a
// length of 0 for a byte that begins none: a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate or a value past
// U+10FFFF.
std::pair<char32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  // Reads the byte k places after s[i]; only called for k < n after the length check below.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char b = byte(0);
  // Lead bytes 0x80–0xC1 (continuation bytes, and C0/C1, which can only start overlong forms) and
  // 0xF5–0xFF (values past U+10FFFF) get length 0.
  size_t n = b >= 0xF0 && b <= 0xF4   ? 4
             : b >= 0xE0 && b <= 0xEF ? 3
             : b >= 0xC2 && b <= 0xDF ? 2
                                      : 0;
  // A sequence that would run past the end is rejected before any continuation byte is read.
  if (n == 0 || i + n > s.size()) return {0, 0};
  // 0x7F >> n keeps the lead byte's payload bits: 5 for n=2, 4 for n=3, 3 for n=4. For example, C3
  // A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  char32_t cp = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  // The smallest value each length may encode catches overlong forms such as E0 80 80, which
  // decodes to 0. F4 90 80 80 passes the lead-byte check but decodes above 0x10FFFF.
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, n};
}

// Whether a code point past ASCII, given as its valid UTF-8 sequence, is
// written as it is: fmt's debug form of a text leaves exactly its printable
// characters unescaped, which leaves out controls (C1 among them), format
// characters, separators other than the blank (U+2028 and U+2029 among
// them), private use and unassigned code points.
bool IsPrintable(std::string_view sequence) {
  // fmt's debug form adds two quotes and escapes whatever it will not print, so an unchanged
  // length means nothing in the sequence was escaped.
  return fmt::format("{:?}", sequence).size() == sequence.size() + 2;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  // Reached only for a Level value outside the listed enumerators.
  return "unknown";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower = util::Lower(name);
  if (lower == "panic") return Level::Panic;
  if (lower == "fatal") return Level::Fatal;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  // The error quotes the text as given, not its lowered form.
  return util::Errorf("not a valid log level: \"%s\"", name);
}

// Lower enumerators are more severe: at Info (4), Warn (3) is written and Debug (5) is not.
bool Enabled(Level level) { return level <= g_level.load(); }
Level CurrentLevel() { return g_level.load(); }

std::string QuoteValue(std::string_view value) {
  // An all-bare value, including the empty one, is written without quotes.
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return IsBareChar(static_cast<unsigned char>(c)); })) {
    return std::string(value);
  }
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < value.size();) {
    auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      auto [cp, n] = DecodeUtf8(value, i);
      // An invalid byte becomes one \x escape, and decoding resumes at the very next byte, so a
      // broken sequence of three bytes gives three escapes.
      if (n == 0) {
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
        ++i;
      } else {
        if (IsPrintable(value.substr(i, n))) {
          out.append(value.substr(i, n));
        } else {
          // Characters past U+FFFF take the eight-digit \U form, for example U+F0000 becomes
          // \U000f0000.
          std::snprintf(buf, sizeof buf, cp > 0xFFFF ? "\\U%08x" : "\\u%04x",
                        static_cast<unsigned>(cp));
          out += buf;
        }
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        // The remaining C0 controls and DEL are written in hex; other ASCII passes unchanged.
        if (c < 0x20 || c == 0x7f) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

std::string FormatLine(std::string_view time, Level level, std::string_view message,
                       std::string_view file) {
  std::string line = "time=" + QuoteValue(time) + " level=" + std::string(LevelName(level));
  if (!message.empty()) line += " msg=" + QuoteValue(message);
  if (!file.empty()) line += " file=" + QuoteValue(file);
  return line;
}

void Write(Level level, std::string_view message, const SourceLocation& where) {
  std::string file;
  if (g_caller.load()) {
    std::string_view path = where.file_name();
    auto slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    file = std::string(path) + ":" + std::to_string(where.line());
  }
  std::string line = FormatLine(LocalTimeRfc3339(), level, message, file);
  auto out = Output().load();
  // Every line is handed to spdlog at info, because the pattern "%v" prints only the text and the
  // level is already in the line.
  out->log(spdlog::level::info, line);
}

void FatalMessage(std::string_view message, const SourceLocation& where) {
  if (Enabled(Level::Fatal)) Write(Level::Fatal, message, where);
  // Shutdown flushes and stops a file sink before exit, so the fatal line is not lost.
  Shutdown();
  std::exit(1);
}

Error InitLog(std::string_view level, std::string_view path) {
  auto parsed = ParseLevel(level);
  if (!parsed) {
    // This is the logging Errorf, so the failure is also written through the unchanged current
    // output before the error is returned.
    Errorf("Failed parsing log-level %s: %s", level, parsed.error());
    return parsed.error();
  }
  if (!path.empty() && path != "console") {
    std::string file(path);
    std::replace(file.begin(), file.end(), '\\', '/');
    auto previous = Output().exchange(MakeLogger(util::NewRotatingFileSink(file)));
    // The replaced logger is flushed so lines it buffered reach its sink before the last reference
    // to it goes.
    previous->flush();
  }
  // The file field is turned on only for Debug exactly, not for Trace.
  g_caller.store(*parsed == Level::Debug);
  g_level.store(*parsed);
  return {};
}

void Shutdown() {
  // A fresh standard error logger replaces the current one, so later lines still have an output.
  auto previous = Output().exchange(StderrLogger());
  previous->flush();
  // Dropping the last reference to a file sink stops its background work.
  previous.reset();
}

}  // namespace kelm::log
