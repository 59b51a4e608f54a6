/*
 * Tests GetConfig, ReadConfig and SetConfig on files in a temporary directory. A missing file is
 * created with a freshly generated key and defaults. An existing file is read with the given
 * server and pre-shared key applied, and written back only when something changed. A malformed
 * file fails with a JSON-style message and stays byte for byte as it was. A rewrite is detected by
 * the file's inode changing, and stderr is captured to check both the log lines and that no key
 * text appears in them.
 */
#include "client/internal/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/temp_dir.h"
#include "util/key.h"
#include "util/status_error.h"

namespace kelm::internal {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// The inode number of path: a number that differs from an earlier one shows the file was replaced,
// not left in place.
ino_t Inode(const std::string& path) {
  // Zero-initialised, so a failed stat records a test failure and returns inode 0, not leftover
  // memory.
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Every member is set to a non-default value (port 51820, server mgmt.one), so values read from
// the file can be told apart from filled-in defaults.
const char* kStored =
    "{\n    \"PrivateKey\": \"iM1qPC4Uq4De4OfLqmhAd7jL2E4Hp6MpZQpWK2wMoHv=\",\n"
    "    \"PreSharedKey\": \"stored-psk\",\n    \"ServerAddr\": \"mgmt.one\",\n"
    "    \"WgIface\": \"wg9\",\n    \"WgAddr\": \"100.100.3.4/16\",\n    \"WgPort\": 51820,\n"
    "    \"IFaceBlackList\": [\n        \"eth\"\n    ]\n}";

TEST(GetConfig, NewFileHasAFreshKeyAndTheDefaults) {
  TempDir dir;
  std::string path = dir.Path("Kelm/config.json");
  testing::internal::CaptureStderr();
  // Empty server and no file: the result must carry the built-in server host.
  auto c = GetConfig("", path, "");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_NE(err.find("level=info msg=\"generating new config " + path + "\""), std::string::npos)
      << err;
  // The generated private key must never reach the log.
  EXPECT_EQ(err.find(c->PrivateKey), std::string::npos);

  auto key = util::ParseKey(c->PrivateKey);
  ASSERT_TRUE(key.ok());
  // The key bytes must be clamped: the low three bits of byte 0 clear; in byte 31, bit 7 clear and
  // bit 6 set (0xC0 mask gives 0x40).
  EXPECT_EQ(key->bytes()[0] & 7, 0);
  EXPECT_EQ(key->bytes()[31] & 0xC0, 0x40);
  // The file is written with four-space indentation and members in a fixed order, an empty
  // pre-shared key, port 55555 and the default block list.
  EXPECT_EQ(ReadFile(path),
            "{\n    \"PrivateKey\": \"" + c->PrivateKey +
                "\",\n    \"PreSharedKey\": \"\",\n    \"ServerAddr\": \"" + DefaultServerHost() +
                "\",\n    \"WgIface\": \"ZevuZor\",\n    \"WgAddr\": \"100.100.0.1/24\",\n"
                "    \"WgPort\": 55555,\n    \"IFaceBlackList\": [\n        \"ZevuZor\",\n"
                "        \"vq\",\n        \"utun\",\n        \"tun0\",\n        \"zt\",\n"
                "        \"ZeroTier\",\n        \"wg\",\n        \"ts\",\n        \"Tailscale\",\n"
                "        \"tailscale\",\n        \"docker\",\n        \"vet\",\n        \"br-\"\n"
                "    ]\n}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the owner may read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second new file gets a key of its own, so the key is not a constant.
  EXPECT_NE(GetConfig("", dir.Path("other.json"), "")->PrivateKey, c->PrivateKey);
}

TEST(GetConfig, NewFileTakesTheServerAndTheKeyAsGiven) {
  struct Case {
    std::optional<std::string> psk;
    std::string stored;
  } cases[] = {
      {"key-text", "key-text"},
      {std::nullopt, ""},
      // The mask keeps a stored key; a new file has none to keep.
      {kPreSharedKeyMask, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto got = GetConfig("mgmt.two", dir.Path("c.json"), c.psk);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->ServerAddr, "mgmt.two");
    EXPECT_EQ(got->PreSharedKey, c.stored);
    // Reading again with no key given shows the value was stored in the file, not only returned.
    EXPECT_EQ(GetConfig("", dir.Path("c.json"), std::nullopt)->PreSharedKey, c.stored);
  }
}

TEST(GetConfig, LoadAppliesTheFlagsAndRewritesOnlyWhenDue) {
  struct Case {
    const char* name;
    const char* server;
    std::optional<std::string> psk;
    bool rewritten;
    const char* want_server;
    const char* want_psk;
  } cases[] = {
      {"nothing given: the file as it is", "", std::nullopt, false, "mgmt.one", "stored-psk"},
      {"mask keeps the key, nothing to write", "", "**********", false, "mgmt.one", "stored-psk"},
      {"same key, nothing to write", "", "stored-psk", false, "mgmt.one", "stored-psk"},
      {"empty key clears the stored one", "", "", true, "mgmt.one", ""},
      {"new key replaces", "", "other", true, "mgmt.one", "other"},
      {"same server still rewrites", "mgmt.one", "**********", true, "mgmt.one", "stored-psk"},
      {"new server", "mgmt.new", "**********", true, "mgmt.new", "stored-psk"},
  };
  // Each case starts from a fresh copy of kStored in its own directory.
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Path("config.json");
    WriteFile(path, kStored);
    ino_t before = Inode(path);
    testing::internal::CaptureStderr();
    auto got = GetConfig(c.server, path, c.psk);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->ServerAddr, c.want_server) << c.name;
    EXPECT_EQ(got->PreSharedKey, c.want_psk) << c.name;
    EXPECT_EQ(got->WgPort, 51820) << c.name;
    // A non-empty server always rewrites, even when equal to the stored one, while a key equal to
    // the stored one or the mask does not.
    EXPECT_EQ(Inode(path) != before, c.rewritten) << c.name;
    // The log reports a new pre-shared key exactly when the result differs from the stored one,
    // here for "" and "other".
    bool replaced_key = std::string(c.want_psk) != "stored-psk";
    EXPECT_EQ(err.find("new pre-shared key provided") != std::string::npos, replaced_key) << c.name;
    // The stored key text must never be logged.
    EXPECT_EQ(err.find("stored-psk"), std::string::npos) << c.name;
    if (!c.rewritten) {
      EXPECT_EQ(ReadFile(path), kStored) << c.name;
    }
  }
}

TEST(GetConfig, ReadingRulesAndWriteBack) {
  struct Case {
    const char* name;
    const char* file;
    std::optional<std::string> rewritten;  // the file afterwards; none: untouched
  } cases[] = {
      {"lower-case names, defaults filled in",
       "{\"privatekey\": \"k\", \"serveraddr\": \"s\", \"wgport\": 0, \"iFaceblacklist\": [], "
       "\"Unknown\": 1}",
       "{\n    \"PrivateKey\": \"k\",\n    \"PreSharedKey\": \"\",\n    \"ServerAddr\": \"s\",\n"
       "    \"WgIface\": \"\",\n    \"WgAddr\": \"100.100.0.1/24\",\n    \"WgPort\": 55555,\n"
       "    \"IFaceBlackList\": []\n}"},
      {"null and missing members stay empty",
       "{\"PrivateKey\": null, \"ServerAddr\": \"s\", \"WgAddr\": \"a\", \"WgPort\": 7, "
       "\"IFaceBlackList\": null}",
       std::nullopt},
      {"no server: the built-in one",
       "{\"PrivateKey\": \"k\", \"ServerAddr\": \"\", \"WgAddr\": \"a\", \"WgPort\": 7}",
       "{\n    \"PrivateKey\": \"k\",\n    \"PreSharedKey\": \"\",\n    \"ServerAddr\": \"" +
           std::string(DefaultServerHost()) +
           "\",\n    \"WgIface\": \"\",\n    \"WgAddr\": \"a\",\n    \"WgPort\": 7,\n"
           "    \"IFaceBlackList\": null\n}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Path("config.json");
    WriteFile(path, c.file);
    // The mask keeps the stored key, so only the reading rules decide whether the file is
    // rewritten. Case one matches names regardless of case and ignores unknown ones. Its zero port
    // and missing address get defaults, which forces a write, but its missing interface stays
    // empty. Case two has nothing to default.
    auto got = GetConfig("", path, kPreSharedKeyMask);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    // With no rewrite expected, the file must equal what was written.
    EXPECT_EQ(ReadFile(path), c.rewritten.value_or(c.file)) << c.name;
  }
  // A missing list is written back as null.
  TempDir dir;
  std::string path = dir.Path("config.json");
  // Only an address given: the missing port takes 55555, which rewrites the file, and the missing
  // list stays absent.
  WriteFile(path, "{\"WgAddr\": \"a\"}");
  auto got = GetConfig("", path, kPreSharedKeyMask);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->PrivateKey.empty());
  // An absent list is kept apart from an empty one, which case one writes as [].
  EXPECT_FALSE(got->IFaceBlackList.has_value());
  EXPECT_TRUE(ReadFile(path).ends_with("\"WgPort\": 55555,\n    \"IFaceBlackList\": null\n}"));
}

TEST(GetConfig, BadFilesFailAndStayUntouched) {
  struct Case {
    const char* file;
    const char* error;
  } cases[] = {
      {"{\"WgPort\": \"55555\"}",
       "json: cannot unmarshal string into Config field WgPort of type int64"},
      {"{\"WgPort\": 1.5}", "json: cannot unmarshal number into Config field WgPort of type int64"},
      {"{\"WgPort\": 18446744073709551615}",
       "json: cannot unmarshal number into Config field WgPort of type int64"},
      {"{\"IFaceBlackList\": \"eth\"}",
       "json: cannot unmarshal string into Config field IFaceBlackList of type []string"},
      {"{\"IFaceBlackList\": [1]}",
       "json: cannot unmarshal number into Config field IFaceBlackList of type string"},
      {"{\"PrivateKey\": true}",
       "json: cannot unmarshal bool into Config field PrivateKey of type string"},
      {"[1]", "json: cannot unmarshal array into a Config"},
      {"{\"PrivateKey\": \"secret", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.Path("config.json");
    WriteFile(path, c.file);
    // A new server and an empty key would each cause a write, so an unchanged file shows the
    // failure comes before any writing.
    auto got = GetConfig("mgmt.x", path, "");
    ASSERT_FALSE(got.ok()) << c.file;
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_EQ(ReadFile(path), c.file);
  }
}

TEST(ReadConfig, MissingFileIsNotFound) {
  TempDir dir;
  // ReadConfig does not create a missing file; it returns a NotFound status with an RPC-style
  // message.
  auto got = ReadConfig("", dir.Path("none.json"), std::nullopt);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(util::StatusCodeOf(got.error()), util::StatusCode::NotFound);
  EXPECT_EQ(got.error().Message(), "rpc error: code = NotFound desc = config file doesn't exist");
}

TEST(SetConfig, StoresTheAddressAndAlwaysWrites) {
  TempDir dir;
  std::string path = dir.Path("config.json");
  WriteFile(path, kStored);
  // SetConfig returns an Error that converts to false on success.
  ASSERT_FALSE(SetConfig("", path, kPreSharedKeyMask, "100.100.9.9/16"));
  EXPECT_EQ(GetConfig("", path, kPreSharedKeyMask)->WgAddr, "100.100.9.9/16");
  ino_t before = Inode(path);
  // An empty address keeps the stored one, yet the file is still written again, as the new inode
  // shows.
  ASSERT_FALSE(SetConfig("", path, kPreSharedKeyMask, ""));
  EXPECT_NE(Inode(path), before);
  EXPECT_EQ(GetConfig("", path, kPreSharedKeyMask)->WgAddr, "100.100.9.9/16");
}

TEST(SetConfig, BareFileNameCannotBeWritten) {
  TempDir dir;
  // The bare name resolves inside the temporary directory. Its parent directory part is empty, so
  // creating that directory fails with an empty name in the message.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  Error err = SetConfig("", "config.json", "", "100.100.0.7/16");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir : no such file or directory");
}

}  // namespace
}  // namespace kelm::internal
