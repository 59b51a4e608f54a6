// Waiting in tests for what other threads or processes do.
#pragma once

#include <chrono>
#include <thread>

namespace kelm::testsupport {

// True once pred holds, looked at every 10 ms; false when timeout passed
// first.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kelm::testsupport
