/*
 * Tests the back-off's numbers against a fake clock and a fixed random value, so every draw is
 * exact, then Retry's three ways out.
 */
#include "util/backoff.h"

#include <gtest/gtest.h>

#include <vector>

using namespace std::chrono_literals;

namespace kelm::util {
namespace {

using BO = ExponentialBackOff;

struct FakeClock {
  BO::SystemClock::time_point now{};
};

// 800ms start, factor 1.0 (draws from 0 to twice the interval), multiplier 1.7, a 10s cap and a
// 90-day limit.
BO::Settings SignalSettings(FakeClock& clock, double random) {
  return {
      800ms, 1.0, 1.7, 10s, 90 * 24h, [&clock] { return clock.now; }, [random] { return random; }};
}

TEST(ExponentialBackOff, NominalIntervalsGrowToTheCap) {
  FakeClock clock;
  BO b(SignalSettings(clock, 0.5));
  std::vector<BO::Duration> nominal;
  for (int i = 0; i < 7; ++i) {
    nominal.push_back(b.current_interval());
    (void)b.NextBackOff();
  }
  // 800ms times 1.7 four times; 6681.68ms is past 10s/1.7, so the next step jumps to the cap.
  std::vector<BO::Duration> want = {800ms, 1360ms, 2312ms, 3930400us, 6681680us, 10s, 10s};
  EXPECT_EQ(nominal, want);
}

TEST(ExponentialBackOff, RunLoopIntervalsTruncateToNanoseconds) {
  FakeClock clock;
  BO b({1s, 1.0, 1.7, 15s, 7776000s, [&clock] { return clock.now; }, [] { return 0.0; }});
  std::vector<BO::Duration> nominal;
  for (int i = 0; i < 7; ++i) {
    nominal.push_back(b.current_interval());
    (void)b.NextBackOff();
  }
  // 8352.1ms is still below 15s/1.7 ≈ 8823.5ms, so 14198.57ms is reached before the 15s cap.
  std::vector<BO::Duration> want = {1s, 1700ms, 2890ms, 4913ms, 8352100us, 14198570us, 15s};
  EXPECT_EQ(nominal, want);
}

TEST(ExponentialBackOff, DrawsSpanZeroToTwiceTheInterval) {
  FakeClock clock;
  BO low(SignalSettings(clock, 0.0));
  EXPECT_EQ(low.NextBackOff(), 0ns);
  BO high(SignalSettings(clock, 0.999999999));
  auto d = high.NextBackOff();
  // 0.999999999*(1.6e9+1) ns truncates to 1599999999ns, just under 1600ms.
  EXPECT_GT(d, 1599ms);
  EXPECT_LE(d, 1600ms);
}

TEST(ExponentialBackOff, StopsWhenElapsedPlusWaitPassesTheLimit) {
  FakeClock clock;
  BO fits(SignalSettings(clock, 0.5));
  clock.now += 90 * 24h - 900ms;
  // Elapsed 90 days minus 900ms plus the 800ms draw stays 100ms under the limit; 400ms later the
  // 1360ms draw passes it.
  EXPECT_EQ(fits.NextBackOff(), 800ms);
  clock.now += 400ms;
  EXPECT_EQ(fits.NextBackOff(), BO::kStop);
}

TEST(ExponentialBackOff, ResetRestartsIntervalAndElapsedTime) {
  FakeClock clock;
  BO b(SignalSettings(clock, 0.5));
  (void)b.NextBackOff();
  (void)b.NextBackOff();
  clock.now += 90 * 24h;
  EXPECT_EQ(b.NextBackOff(), BO::kStop);
  b.Reset();
  EXPECT_EQ(b.current_interval(), 800ms);
  EXPECT_EQ(b.NextBackOff(), 800ms);
}

TEST(Retry, StopsOnSuccessPermanentOrContext) {
  FakeClock clock;
  // A zero maximum elapsed time never stops and the null random falls back to RandFloat64; with
  // ctx null each 1ms wait is slept out for real.
  BO b({1ms, 0.0, 1.0, 1ms, 0s, [&clock] { return clock.now; }, nullptr});
  int calls = 0;
  EXPECT_FALSE(Retry([&] { return ++calls < 3 ? NewError("again") : Error(); }, b, nullptr));
  EXPECT_EQ(calls, 3);

  Error final = NewError("final");
  calls = 0;
  EXPECT_EQ(Retry(
                [&] {
                  ++calls;
                  return Permanent(final);
                },
                b, nullptr),
            final);
  EXPECT_EQ(calls, 1);

  auto [ctx, cancel] = WithCancel(Background());
  calls = 0;
  Error got = Retry(
      [&, cancel = cancel] {
        if (++calls == 2) cancel();
        return NewError("x");
      },
      b, ctx);
  EXPECT_EQ(got, ErrCanceled);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kelm::util
