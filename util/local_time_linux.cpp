/*
 * Fills LocalTime from the current wall-clock time in this machine's zone, using localtime_r.
 */
#include <time.h>

#include "util/local_time.h"

namespace kelm::util {

LocalTime LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  LocalTime t;
  localtime_r(&now, &t.fields);
  // tm_gmtoff holds the seconds east of UTC that localtime_r worked out for this instant, for
  // example 7200 for UTC+2.
  t.utc_offset = std::chrono::seconds(t.fields.tm_gmtoff);
  return t;
}

}  // namespace kelm::util
