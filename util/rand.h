// The process-wide pseudo-random source for jitter and random pauses (not
// for keys: those come from the system's secure random source).
#pragma once

#include <cstdint>

namespace kelm::util {

// Uniform in [0, 1).
double RandFloat64();

// Uniform in [0, n); n must be positive.
int64_t RandInt63n(int64_t n);

}  // namespace kelm::util
