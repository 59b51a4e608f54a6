#include "util/result.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/log.h"

namespace kelm::detail {
namespace {

// Straight to the stream, not through the logger: the fault may lie inside
// the logger itself, under its own lock.
[[noreturn]] void Die(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void ValueOfFailedResult(const Error& err) {
  // Quoted as a log value: the text may come from outside and must not
  // make lines or terminal controls of its own.
  Die("fatal: the value of a failed result was used; its error: " + log::QuoteValue(err.Message()) +
      "\n");
}

void FailedResultWithoutError() { Die("fatal: a failed result was made from no error\n"); }

}  // namespace kelm::detail
