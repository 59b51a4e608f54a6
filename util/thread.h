// Starting a thread without an exception: a thread that the system cannot
// give (a task limit, no memory for its stack) is an error value for the
// one piece of work that wanted it, never the end of the process.
#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "util/error.h"
#include "util/result.h"

namespace kelm::util {

// "cannot start a thread: REASON".
Error ThreadStartError(const std::system_error& e);

// The started thread running fn, or the error. std::thread reports a
// thread it cannot make only by throwing.
template <typename Fn>
Result<std::thread> StartThread(Fn&& fn) {
  try {
    return std::thread(std::forward<Fn>(fn));
  } catch (const std::system_error& e) {
    return ThreadStartError(e);
  }
}

}  // namespace kelm::util
