/*
 * Implements format.h. FormatArgs makes one pass over the format, taking the already converted
 * FmtArg texts in order and writing markers where arguments are missing, extra or mismatched.
 * DurationString picks a unit by size and shares a fraction helper.
 */
#include "util/format.h"

#include <charconv>
#include <cstdlib>

#include "util/strings.h"

namespace kelm::util {
namespace {

// The digits of v / 10^scale with the fraction's trailing zeros removed.
std::string DecimalWithFraction(uint64_t v, int scale) {
  uint64_t unit = 1;
  for (int i = 0; i < scale; ++i) unit *= 10;
  std::string out = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Left-pads the fraction to scale digits before trimming. For v 1005 at scale 3, frac 5
    // becomes "005" and the result is "1.005"; for 1500, frac 500 trims to "5", giving "1.5".
    digits.insert(0, static_cast<size_t>(scale) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  long long n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // The magnitude of the most negative value still fits in uint64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = DecimalWithFraction(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = DecimalWithFraction(u, 6) + "ms";
  } else {
    // From one second up, the value splits into whole minutes and the nanoseconds below a minute.
    // For 3723.5 s, total_min is 62 and secs_ns is 3.5e9, which gives "1h2m3.5s".
    uint64_t secs_ns = u % 60000000000ULL;
    uint64_t total_min = u / 60000000000ULL;
    out = DecimalWithFraction(secs_ns, 9) + "s";
    // Minute and hour parts appear only from one whole minute on, so 30s stays "30s", while 1h
    // prints its zero parts as "1h0m0s".
    if (total_min > 0) {
      uint64_t hours = total_min / 60;
      out = std::to_string(total_min % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

FmtArg::FmtArg(double v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  text_.assign(buf, res.ptr);
}

void FmtArg::Bound(size_t max) {
  if (text_.size() > max) text_ = Bounded(text_, max);
}

std::string FormatArgs(std::string_view format, std::initializer_list<FmtArg> args,
                       Error* wrapped) {
  std::string out;
  out.reserve(format.size() + 32);
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the very end is copied as text, not read as a verb.
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Once the arguments run out, each further verb prints a marker instead of reading past the
    // list.
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = *next++;
    switch (verb) {
      case 's':
      case 'v': out += arg.text(); break;
      case 'd':
        // Only integral and char arguments carry a number; any other argument shows its text
        // inside the %!d marker.
        if (arg.integer()) {
          out += std::to_string(*arg.integer());
        } else {
          out += "%!d(" + arg.text() + ")";
        }
        break;
      case 'w':
        out += arg.text();
        // Only the first non-empty %w error is kept. An empty one leaves *wrapped empty, so a
        // later %w can still fill it, and a %w of a non-error just prints.
        if (wrapped && arg.is_error() && !*wrapped) *wrapped = arg.error();
        break;
      default:
        out += "%!";
        out += verb;
        out += "(" + arg.text() + ")";
    }
  }
  for (; next != args.end(); ++next) out += "%!(EXTRA " + next->text() + ")";
  return out;
}

}  // namespace kelm::util
