#include "util/rand.h"

#include <mutex>
#include <random>

namespace kelm::util {
namespace {

struct Source {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};
};

Source& TheSource() {
  static Source source;
  return source;
}

}  // namespace

double RandFloat64() {
  Source& s = TheSource();
  std::lock_guard lock(s.mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(s.engine);
}

int64_t RandInt63n(int64_t n) {
  Source& s = TheSource();
  std::lock_guard lock(s.mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(s.engine);
}

}  // namespace kelm::util
