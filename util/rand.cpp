/*
 * One mt19937_64, seeded once from std::random_device at first use, serves the whole process;
 * every draw takes its mutex, so draws from different threads are serialized.
 */
#include "util/rand.h"

#include <random>

#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::util {
namespace {

struct Source {
  Mutex mu;
  std::mt19937_64 engine KELM_GUARDED_BY(mu){std::random_device{}()};
};

Source& TheSource() {
  static Source source;
  return source;
}

}  // namespace

double RandFloat64() {
  Source& s = TheSource();
  MutexLock lock(s.mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(s.engine);
}

int64_t RandInt63n(int64_t n) {
  Source& s = TheSource();
  MutexLock lock(s.mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(s.engine);
}

}  // namespace kelm::util
