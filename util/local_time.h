// The time of the moment as this machine's local time (Linux in
// local_time_linux.cpp).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace kelm::util {

struct LocalTime {
  std::tm fields{};
  // How far local time is ahead of UTC.
  std::chrono::seconds utc_offset{0};
};

LocalTime LocalTimeNow();

// The fields as strftime writes them by format; at most 63 bytes. The
// compiler checks format as strftime's.
#if defined(__GNUC__)
__attribute__((format(strftime, 2, 0)))
#endif
std::string
FormatLocalTime(const LocalTime& time, const char* format);

}  // namespace kelm::util
