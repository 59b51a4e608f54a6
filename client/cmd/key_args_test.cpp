/*
 * Tests reading keys from files and from standard input, building configuration arguments from
 * only the flags typed, and the checks that refuse a key given twice. Given builds a Flags the way
 * parsing would: defaults first, then each listed value set and recorded as given. Most cases sit
 * in tables that one loop runs, and file cases share a temporary file that each case overwrites.
 */
#include "client/cmd/detail/key_args.h"

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kelm::cli {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Recording the member pointer is what makes Flags::Given true for that member. Setting the value
// alone would look like a default.
Flags Given(std::initializer_list<std::pair<std::string Flags::*, std::string>> values) {
  Flags f = DefaultFlags();
  for (const auto& [field, value] : values) {
    f.*field = value;
    f.given.push_back(field);
  }
  return f;
}

TEST(ReadKeyFile, TheWholeFileWithoutOneLineEnd) {
  TempDir dir;
  struct Case {
    std::string content;
    std::string key;  // empty: refused with error
    std::string error;
  } cases[] = {
      {"s3cr3t", "s3cr3t", ""},
      {"s3cr3t\n", "s3cr3t", ""},
      {"s3cr3t\r\n", "s3cr3t", ""},
      {"s3cr3t\n\n", "s3cr3t\n", ""},
      {" spaced key ", " spaced key ", ""},
      {"", "", "--setup-key-file: " + dir.Path("k") + " holds no key"},
      {"\n", "", "--setup-key-file: " + dir.Path("k") + " holds no key"},
      {std::string(5000, 'k'), "",
       "--setup-key-file: " + dir.Path("k") + " holds more than 4096 bytes, which is no key"},
  };
  // Every case rewrites the same file k, so the expected messages embed one path. The 5000-byte
  // content passes the 4096 bound and is refused before any stripping.
  for (const auto& c : cases) {
    WriteFile(dir.Path("k"), c.content);
    auto got = ReadKeyFile("setup-key-file", dir.Path("k"));
    if (c.key.empty()) {
      ASSERT_FALSE(got.ok()) << c.content;
      EXPECT_EQ(got.error().Message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.key);
    }
  }
  // A missing file fails at open and a directory fails at read. Each message carries the flag name
  // as its prefix.
  auto missing = ReadKeyFile("preshared-key-file", dir.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "--preshared-key-file: open " + dir.Path("none") + ": no such file or directory");
  auto folder = ReadKeyFile("preshared-key-file", dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(),
            "--preshared-key-file: read " + dir.path() + ": is a directory");
}

TEST(ReadKeyFile, DashIsStandardInput) {
  TempDir dir;
  WriteFile(dir.Path("in"), "from-stdin\n");
  // Redirects stdin to a file with known content, so the "-" path reads it.
  ASSERT_NE(std::freopen(dir.Path("in").c_str(), "r", stdin), nullptr);
  auto got = ReadKeyFile("setup-key-file", "-");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "from-stdin");
  // Read to its end: nothing is left for a second key.
  auto again = ReadKeyFile("setup-key-file", "-");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "--setup-key-file: standard input holds no key");
}

// The cases separate given values from defaults. An empty key that was given yields an engaged but
// empty optional, and a masked value passes through as it was typed.
TEST(ConfigArguments, OnlyWhatTheCommandLineGives) {
  TempDir dir;
  WriteFile(dir.Path("psk"), "from-file\n");
  struct Case {
    const char* name;
    Flags flags;
    std::string server;
    std::optional<std::string> psk;
  } cases[] = {
      // The defaults of the help are not values given.
      {"nothing given", Given({}), "", std::nullopt},
      {"server given", Given({{&Flags::ServerAddr, "mgmt.x"}}), "mgmt.x", std::nullopt},
      {"an empty key given clears", Given({{&Flags::PreSharedKey, ""}}), "", ""},
      {"the mask as given", Given({{&Flags::PreSharedKey, "**********"}}), "", "**********"},
      {"key from a file", Given({{&Flags::PreSharedKeyFile, dir.Path("psk")}}), "", "from-file"},
  };
  for (const auto& c : cases) {
    auto got = ConfigArguments(c.flags);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->server_host, c.server) << c.name;
    EXPECT_EQ(got->pre_shared_key, c.psk) << c.name;
  }
  // A key file that cannot be read makes ConfigArguments fail as a whole instead of dropping the
  // key.
  EXPECT_FALSE(ConfigArguments(Given({{&Flags::PreSharedKeyFile, dir.Path("none")}})).ok());

  // An inline setup key comes back unchanged, and a file without a line end is read whole.
  EXPECT_EQ(*SetupKeyArgument(Given({{&Flags::SetupKey, "on-the-line"}})), "on-the-line");
  WriteFile(dir.Path("setup"), "in-a-file");
  EXPECT_EQ(*SetupKeyArgument(Given({{&Flags::SetupKeyFile, dir.Path("setup")}})), "in-a-file");
}

// Only the two forms of the same key conflict, so an inline setup key with a pre-shared key file
// is accepted. Both files set to "-" are refused.
TEST(CheckFlags, ASecretAndItsFileExcludeEachOther) {
  struct Case {
    Flags flags;
    std::string error;  // empty: accepted
  } cases[] = {
      {Given({{&Flags::SetupKey, "k"}, {&Flags::PreSharedKeyFile, "f"}}), ""},
      {Given({{&Flags::SetupKey, "k"}, {&Flags::SetupKeyFile, "f"}}),
       "give --setup-key or --setup-key-file, not both"},
      {Given({{&Flags::PreSharedKey, ""}, {&Flags::PreSharedKeyFile, "-"}}),
       "give --preshared-key or --preshared-key-file, not both"},
      {Given({{&Flags::SetupKeyFile, "-"}, {&Flags::PreSharedKeyFile, "-"}}),
       "standard input holds one key: give --setup-key-file - or --preshared-key-file -, not "
       "both"},
  };
  for (const auto& c : cases) {
    Error err = CheckFlags(c.flags);
    // An accepted case gives an empty Error, which is compared as the empty string so that both
    // kinds of case share one table.
    EXPECT_EQ(err ? err.Message() : "", c.error);
  }
}

}  // namespace
}  // namespace kelm::cli
