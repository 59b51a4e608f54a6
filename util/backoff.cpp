/*
 * Implements the jittered exponential back-off and the Retry loop over it. The back-off keeps a
 * nominal interval and a reset time; each NextBackOff draws a wait around that interval and then
 * grows it. Retry resets the back-off, runs op, and tells Permanent failures apart by their
 * PermanentError wrapper, which it unwraps.
 */
#include "util/backoff.h"

#include <thread>

#include "util/rand.h"

namespace kelm::util {
namespace {

class PermanentError : public ErrorBase {
 public:
  explicit PermanentError(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Unwrap() const override { return err_; }

 private:
  Error err_;
};

}  // namespace

ExponentialBackOff::ExponentialBackOff(Settings settings) : s_(std::move(settings)) {
  if (!s_.now) s_.now = [] { return SystemClock::now(); };
  if (!s_.random) s_.random = RandFloat64;
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = s_.initial_interval;
  start_ = s_.now();
}

ExponentialBackOff::Duration ExponentialBackOff::elapsed() const {
  return std::chrono::duration_cast<Duration>(s_.now() - start_);
}

ExponentialBackOff::Duration ExponentialBackOff::NextBackOff() {
  Duration since_reset = elapsed();
  double interval = static_cast<double>(current_.count());
  double delta = s_.randomization_factor * interval;
  double low = interval - delta;
  double high = interval + delta;
  // Every value between low and high, both included, is equally likely.
  Duration next{static_cast<Duration::rep>(low + s_.random() * (high - low + 1))};

  // The cap is tested before growing: at 6681.68ms with multiplier 1.7 and a 10s cap, 6681.68 >=
  // 10000/1.7 ≈ 5882.35, so the interval becomes 10s.
  if (static_cast<double>(current_.count()) >=
      static_cast<double>(s_.max_interval.count()) / s_.multiplier) {
    current_ = s_.max_interval;
  } else {
    current_ = Duration{static_cast<Duration::rep>(interval * s_.multiplier)};
  }

  // A zero maximum elapsed time means no limit.
  if (s_.max_elapsed_time.count() != 0 && since_reset + next > s_.max_elapsed_time) return kStop;
  return next;
}

Error Permanent(Error err) { return MakeError<PermanentError>(std::move(err)); }

Error Retry(const std::function<Error()>& op, ExponentialBackOff& backoff, const ContextPtr& ctx) {
  backoff.Reset();
  for (;;) {
    Error err = op();
    if (!err) return {};
    if (auto* p = dynamic_cast<const PermanentError*>(err.get())) return p->Unwrap();
    // Checked before a wait is drawn, so a context ended during op returns at once.
    if (ctx && ctx->Done()) return ctx->Err();
    auto wait = backoff.NextBackOff();
    if (wait == ExponentialBackOff::kStop) {
      if (ctx && ctx->Done()) return ctx->Err();
      return err;
    }
    if (ctx) {
      if (ctx->WaitFor(wait)) return ctx->Err();
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

}  // namespace kelm::util
