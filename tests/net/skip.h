// Skipping a test that cannot run on this machine.
//
// A developer's machine may lack root, a tool or a kernel feature, and the
// tests that need them skip with the reason. The test command
// (scripts/test.sh) runs where everything is there, as root with every
// package of scripts/deps.sh: it sets KELM_REQUIRE_SYSTEM_TESTS=1, and there
// such a test fails with its reason instead, so that a machine set up wrong
// cannot pass by running less.
#pragma once

#include <cstdlib>
#include <string_view>

namespace kelm::testnet {

// KELM_REQUIRE_SYSTEM_TESTS is 1: a test that cannot run fails.
inline bool SystemTestsRequired() {
  const char* v = std::getenv("KELM_REQUIRE_SYSTEM_TESTS");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace kelm::testnet

// Skips the current test with why (a text), or fails it where the system
// tests are required. Like GTEST_SKIP, it returns from the function it
// stands in. The test that uses it includes GoogleTest: this header does
// not, since netns.h includes it and programs besides tests include that.
#define KELM_SKIP_TEST(why)                                               \
  do {                                                                    \
    if (::kelm::testnet::SystemTestsRequired()) {                         \
      GTEST_FAIL() << "required here (KELM_REQUIRE_SYSTEM_TESTS=1), but " \
                      "cannot run: "                                      \
                   << (why);                                              \
    }                                                                     \
    GTEST_SKIP() << (why);                                                \
  } while (0)
