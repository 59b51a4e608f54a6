#include "util/log.h"

#include <gtest/gtest.h>

namespace kelm::log {
namespace {

TEST(LogLine, KeyValueFormWithQuoting) {
  EXPECT_EQ(FormatLine("2024-05-01T11:45:09+02:00", Level::Warn, "hello world", ""),
            "time=\"2024-05-01T11:45:09+02:00\" level=warning msg=\"hello world\"");
  EXPECT_EQ(FormatLine("t", Level::Info, "", "main.cpp:12"),
            "time=t level=info file=\"main.cpp:12\"");
  EXPECT_EQ(FormatLine("t", Level::Debug, "bare-text_1.0/@^+", ""),
            "time=t level=debug msg=bare-text_1.0/@^+");
}

TEST(LogLine, QuoteEscapes) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a\"b", "\"a\\\"b\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nend", "\"line\\nend\""},
      {"tab\there", "\"tab\\there\""},
      {"\x01", "\"\\x01\""},
      {"héllo", "\"héllo\""},
      {"bad\xff", "\"bad\\xff\""},
      {"a=b", "\"a=b\""},
      {"del\x7f", "\"del\\x7f\""},
      // Outside texts may carry what would break a line or hide its end
      // when it is shown: C1 controls, line and paragraph separators,
      // direction overrides, other blanks, private use.
      {"nel\u0085", "\"nel\\u0085\""},
      {"csi\u009b", "\"csi\\u009b\""},
      {"ls\u2028ps\u2029", "\"ls\\u2028ps\\u2029\""},
      {"rlo\u202e", "\"rlo\\u202e\""},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {"bom\ufeff", "\"bom\\ufeff\""},
      {"pua\U000f0000", "\"pua\\U000f0000\""},
      {"π € 😀", "\"π € 😀\""},
      // Bytes that are no UTF-8 character, one escape each.
      {"over\xc0\xaf", "\"over\\xc0\\xaf\""},
      {"sur\xed\xa0\x80", "\"sur\\xed\\xa0\\x80\""},
      {"cut\xe2\x80", "\"cut\\xe2\\x80\""},
      {"big\xf4\x90\x80\x80", "\"big\\xf4\\x90\\x80\\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.out) << c.in;
}

TEST(LogLevel, ParsedWithoutRegardToCase) {
  struct Case {
    const char* name;
    Level level;
  } cases[] = {{"DEBUG", Level::Debug}, {"Warn", Level::Warn},   {"WARNING", Level::Warn},
               {"panic", Level::Panic}, {"fatal", Level::Fatal}, {"error", Level::Error},
               {"info", Level::Info},   {"TrAcE", Level::Trace}};
  for (const auto& c : cases) {
    auto r = ParseLevel(c.name);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(*r, c.level);
  }
  auto bad = ParseLevel("verbose");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().Message().find("\"verbose\""), std::string::npos);
}

TEST(InitLog, BadLevelChangesNothing) {
  Level before = CurrentLevel();
  testing::internal::CaptureStderr();
  Error err = InitLog("verbose", "console");
  std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_EQ(CurrentLevel(), before);
  EXPECT_NE(out.find("level=error msg=\"Failed parsing log-level verbose: not a valid log level: "
                     "\\\"verbose\\\"\""),
            std::string::npos)
      << out;
}

// A peer or a server may send megabytes where a key or an error text is
// expected: each argument of a line is cut, the format (our own) never.
TEST(LineMessage, BoundsEveryArgumentButNotTheFormat) {
  const std::string key(4 << 20, 'K');
  Error err = NewError(std::string(1000, 'e') + " the end");
  std::string msg =
      LineMessage("failed decrypting message of Peer [key: %s] error: [%s] %d", key, err, 4194304);
  EXPECT_LT(msg.size(), 700u);
  EXPECT_TRUE(msg.starts_with("failed decrypting message of Peer [key: " + std::string(128, 'K') +
                              "...[4194048 bytes cut]..." + std::string(128, 'K') + "] error: ["))
      << msg.substr(0, 300);
  EXPECT_TRUE(msg.ends_with("eee the end] 4194304")) << msg;

  const std::string own(600, 'f');
  EXPECT_EQ(LineMessage(own), own);
  const std::string fits(kMaxValueBytes, 'v');
  EXPECT_EQ(LineMessage("value %s", fits), "value " + fits);
}

}  // namespace
}  // namespace kelm::log
