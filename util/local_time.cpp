#include "util/local_time.h"

namespace kelm::util {

std::string FormatLocalTime(const LocalTime& time, const char* format) {
  char buf[64];
  // The format is the caller's literal, checked there (the declaration's
  // attribute); passed on, it is no literal here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  size_t n = std::strftime(buf, sizeof buf, format, &time.fields);
#pragma GCC diagnostic pop
  return std::string(buf, n);
}

}  // namespace kelm::util
