// Exponential back-off with jitter, and the retry loop over it.
//
// Each wait is drawn uniformly from [i - r*i, i + r*i] around the current
// nominal interval i (r the randomization factor); after each draw the
// nominal interval grows by the multiplier, up to the maximum interval.
// Intervals are whole nanoseconds; each product with the multiplier is
// computed in floating point and truncated. The back-off gives up (kStop)
// when the time since its last reset plus the drawn wait would pass the
// maximum elapsed time.
#pragma once

#include <chrono>
#include <functional>

#include "util/context.h"
#include "util/error.h"

namespace kelm::util {

class ExponentialBackOff {
 public:
  using Duration = std::chrono::nanoseconds;
  using SystemClock = std::chrono::system_clock;
  static constexpr Duration kStop{-1};

  struct Settings {
    Duration initial_interval;
    double randomization_factor;
    double multiplier;
    Duration max_interval;
    Duration max_elapsed_time;
    // The clock the elapsed time is read from; the system clock by default.
    std::function<SystemClock::time_point()> now;
    // The random source for the draws, uniform in [0, 1); RandFloat64 by default.
    std::function<double()> random;
  };

  explicit ExponentialBackOff(Settings settings);

  // Back to the initial interval; the elapsed time counts from now.
  void Reset();

  // The next wait, or kStop when the retry loop is to give up.
  Duration NextBackOff();

  Duration current_interval() const { return current_; }
  Duration elapsed() const;

 private:
  Settings s_;
  Duration current_;
  SystemClock::time_point start_;
};

// Wraps an error so that Retry returns it (unwrapped) at once, without a
// further attempt.
Error Permanent(Error err);

// Runs op until it succeeds, under the back-off: the back-off is reset, op
// runs, and after each failure the next wait is drawn and waited out.
// Returns success, the unwrapped error of a Permanent failure, the context's
// error when ctx has ended (checked after each failure and during waits), or
// op's last error when the back-off gives up. ctx may be null: the loop is
// then bound to no context and every wait runs to its end.
Error Retry(const std::function<Error()>& op, ExponentialBackOff& backoff, const ContextPtr& ctx);

}  // namespace kelm::util
