/*
 * Checks Sprintf's verbs over strings, integers, errors, bools and types with a String method. It
 * also checks the markers for missing, extra and mismatched arguments, and DurationString's unit
 * choice and fraction trimming.
 */
#include "util/format.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kelm::util {
namespace {

// A type whose only text form is its String method, so FmtArg takes it through HasStringMethod.
struct Named {
  std::string String() const { return "named"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s:%d", std::string("host"), 10000), "host:10000");
  // An empty Error prints as its Message, "<nil>".
  EXPECT_EQ(Sprintf("%v and %v", NewError("boom"), Error()), "boom and <nil>");
  EXPECT_EQ(Sprintf("100%% %s", "done"), "100% done");
  EXPECT_EQ(Sprintf("[%s]", Named{}), "[named]");
  EXPECT_EQ(Sprintf("%v", true), "true");
  EXPECT_EQ(Sprintf("%d.%d.%s.%d", 10, 0, "22631", 0), "10.0.22631.0");
  EXPECT_EQ(Sprintf("\"%v\"", NewError("x")), "\"x\"");
}

TEST(Sprintf, MismatchesNeverReadPastArguments) {
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  EXPECT_EQ(Sprintf("%s", "one", 2), "one%!(EXTRA 2)");
  EXPECT_EQ(Sprintf("%d", "text"), "%!d(text)");
  EXPECT_EQ(Sprintf("trailing %"), "trailing %");
}

TEST(DurationString, Forms) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},          {37500ms, "37.5s"},  {30s, "30s"},   {1500us, "1.5ms"},
      {999ns, "999ns"},     {2min + 3s, "2m3s"}, {1h, "1h0m0s"}, {-2s, "-2s"},
      {44999ms, "44.999s"}, {1500ns, "1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.text);
}

}  // namespace
}  // namespace kelm::util
