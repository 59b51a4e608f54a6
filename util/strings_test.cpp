/*
 * Tests the ASCII-only lowercasing, the whole-text number parser and the size-bounded cut of long
 * text, each with empty, overflowing and non-ASCII input.
 */
#include "util/strings.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kelm::util {
namespace {

TEST(Lower, OnlyAsciiLettersChange) {
  EXPECT_EQ(Lower("TURN:Example.ORG?Transport=TCP"), "turn:example.org?transport=tcp");
  EXPECT_EQ(Lower(""), "");
  // Bytes past ASCII (here UTF-8 of "Ä") and punctuation stay as they are.
  EXPECT_EQ(Lower("\xC3\x84@[`{Z"), "\xC3\x84@[`{z");
}

TEST(ParseNumber, WholeTextOnly) {
  struct Case {
    const char* text;
    // std::nullopt means the parser refuses the text.
    std::optional<uint16_t> want;
  } cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"007", 7},
      {"", std::nullopt},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1x", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    // On failure the offending text is printed in quotes, so a row with spaces can be told apart.
    EXPECT_EQ(ParseNumber<uint16_t>(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseNumber, SignOnlyForSignedTypes) {
  EXPECT_EQ(ParseNumber<int>("-12"), -12);
  EXPECT_EQ(ParseNumber<int>("-0"), 0);
  EXPECT_EQ(ParseNumber<int>("+12"), std::nullopt);
  EXPECT_EQ(ParseNumber<int>("-"), std::nullopt);
  EXPECT_EQ(ParseNumber<long long>("-9223372036854775808"), INT64_MIN);
  // A minus sign is accepted only for signed types, so even "-0" is refused for unsigned.
  EXPECT_EQ(ParseNumber<unsigned>("-0"), std::nullopt);
}

TEST(Bounded, KeepsStartAndEndAroundTheCut) {
  EXPECT_EQ(Bounded("short", 8), "short");
  EXPECT_EQ(Bounded("12345678", 8), "12345678");
  // With a limit of 8, the first 4 and last 4 bytes are kept, and the 10-byte input loses 2.
  EXPECT_EQ(Bounded("abcdefghij", 8), "abcd...[2 bytes cut]...ghij");
  // A UTF-8 character is never split: "é" (two bytes) at either edge goes
  // whole into the cut.
  EXPECT_EQ(Bounded("abc\xc3\xa9xx\xc3\xa9"
                    "fgh",
                    8),
            "abc...[6 bytes cut]...fgh");
  std::string big(4 << 20, 'k');
  std::string cut = Bounded(big, 256);
  // 4 << 20 is 4194304 bytes; keeping 128 at each end leaves 4194304 - 256 = 4194048 bytes cut.
  EXPECT_EQ(cut, std::string(128, 'k') + "...[4194048 bytes cut]..." + std::string(128, 'k'));
}

}  // namespace
}  // namespace kelm::util
