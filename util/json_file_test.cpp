/*
 * Tests WriteJson and ReadJson against real files in a temporary folder, checking the bytes
 * written, the modes of the file and folder, and which files remain afterwards. WriteJson is
 * driven through a good write, a rewrite, a failed rename, a bare file name and invalid text, and
 * through cleanup of temporary files named "." + digits + the target name. Locks taken with flock
 * on a file or on the folder stand in for writers that are still running. ReadJson is checked for
 * member order and for error texts that give a position but never the file's content.
 */
#include "util/json_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace kelm::util {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Counts the entries directly inside dir, without recursing; a count of 1 after a write shows that
// no temporary file was left beside the target.
size_t EntryCount(const std::string& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(WriteJson, FileFormModesAndNoLeftovers) {
  TempDir dir;
  std::string path = dir.Path("x/y/config.json");
  ordered_json v;
  v["B"] = "two";
  v["A"] = 1;
  v["Empty"] = ordered_json::array();
  v["Absent"] = nullptr;
  v["List"] = {"p", "q"};
  ASSERT_FALSE(WriteJson(path, v));
  // Members stay in insertion order (B before A), the indent is four blanks, an empty array prints
  // as [], and no line end follows the closing brace.
  EXPECT_EQ(ReadFile(path),
            "{\n    \"B\": \"two\",\n    \"A\": 1,\n    \"Empty\": [],\n    \"Absent\": null,\n"
            "    \"List\": [\n        \"p\",\n        \"q\"\n    ]\n}");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The target has mode 0600 because it is the renamed temporary file, which was created with that
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.Path("x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // Only config.json is in x/y, so the temporary file was renamed away rather than copied.
  EXPECT_EQ(EntryCount(dir.Path("x/y")), 1u);

  // Rewriting replaces the whole file.
  ASSERT_FALSE(WriteJson(path, ordered_json{{"A", 2}}));
  // The shorter second value leaves no tail of the first file behind.
  EXPECT_EQ(ReadFile(path), "{\n    \"A\": 2\n}");
}

TEST(WriteJson, FailedRenameKeepsTheOldStateAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty folder in the file's place: the rename onto it fails.
  fs::create_directories(dir.Path("config.json/inner"));
  Error err = WriteJson(dir.Path("config.json"), ordered_json{{"A", 1}});
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test, so the failure must come from the rename step.
  EXPECT_EQ(err.Message().rfind("rename ", 0), 0u) << err.Message();
  // The single entry is the config.json folder; the temporary file created before the rename has
  // been removed.
  EXPECT_EQ(EntryCount(dir.path()), 1u);
  EXPECT_TRUE(fs::is_directory(dir.Path("config.json/inner")));
}

// A writer killed before its rename leaves its temporary file; the next
// write removes it, but not the file of a writer that still runs (it holds
// the lock) nor files of other names.
TEST(WriteJson, RemovesTemporaryFilesThatKilledWritersLeft) {
  TempDir dir;
  // Both names are "." + digits + config.json, the form a writer's temporary file takes; the
  // second shows that a long run of digits still matches.
  const std::vector<std::string> abandoned = {".1config.json", ".4294967295config.json"};
  // Each name misses that form in one way: another target name, a non-digit before the digits, no
  // digits at all, a different name, or a suffix after the target name.
  const std::vector<std::string> kept = {".7other.json", ".x1config.json", ".config.json",
                                         "config.json.bak", ".12config.json.old"};
  for (const auto& name : abandoned) WriteFile(dir.Path(name), "{\"PrivateKey\": \"k\"}");
  for (const auto& name : kept) WriteFile(dir.Path(name), "{}");
  // A writer at work: its temporary file is locked.
  std::string live = dir.Path(".99config.json");
  // This file matches the temporary form too, but the exclusive flock held on fd marks it as a
  // live writer's, so cleanup must leave it.
  WriteFile(live, "{");
  int fd = open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);

  ASSERT_FALSE(WriteJson(dir.Path("config.json"), ordered_json{{"A", 1}}));
  for (const auto& name : abandoned) EXPECT_FALSE(fs::exists(dir.Path(name))) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.Path(name))) << name;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(ReadFile(dir.Path("config.json")), "{\n    \"A\": 1\n}");
  // Closing the descriptor releases the flock only here, after WriteJson has run, so the lock was
  // held for the whole call.
  close(fd);
}

// A writer between the creation of its temporary file and the lock on it
// holds the folder's lock: its file stays, and goes only once that writer
// is gone without it.
TEST(WriteJson, KeepsTheFileOfAWriterThatHasNotLockedItYet) {
  TempDir dir;
  std::string young = dir.Path(".5config.json");
  WriteFile(young, "");
  // A shared flock on the folder stands in for a writer that has created .5config.json but has not
  // locked it yet; while that lock is held, cleanup must keep the unlocked file.
  int folder = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(flock(folder, LOCK_SH), 0);
  ASSERT_FALSE(WriteJson(dir.Path("config.json"), ordered_json{{"A", 1}}));
  EXPECT_TRUE(fs::exists(young));
  // Releasing the folder lock leaves .5config.json unlocked with no writer left, so the next write
  // removes it.
  close(folder);
  ASSERT_FALSE(WriteJson(dir.Path("config.json"), ordered_json{{"A", 2}}));
  EXPECT_FALSE(fs::exists(young));
  EXPECT_EQ(ReadFile(dir.Path("config.json")), "{\n    \"A\": 2\n}");
}

TEST(WriteJson, BareFileNameHasNoFolderAndFails) {
  Error err = WriteJson("config.json", ordered_json{{"A", 1}});
  ASSERT_TRUE(err);
  // config.json has no folder part, so the folder to create is the empty string, and the message
  // shows nothing between "mkdir" and the colon.
  EXPECT_EQ(err.Message(), "mkdir : no such file or directory");
}

TEST(WriteJson, InvalidUtf8FailsWithoutWriting) {
  TempDir dir;
  Error err = WriteJson(dir.Path("c.json"), ordered_json{{"A", "\xff"}});
  ASSERT_TRUE(err);
  // Zero entries means that not even a temporary file was created: the value fails while it is
  // turned into text, before any file is opened.
  EXPECT_EQ(EntryCount(dir.path()), 0u);
}

TEST(ReadJson, ParsesAndReportsWhereTheTextIsBroken) {
  TempDir dir;
  WriteFile(dir.Path("ok.json"), "{\"b\": 1, \"a\": [true]}");
  auto ok = ReadJson(dir.Path("ok.json"));
  ASSERT_TRUE(ok.ok());
  // The first key is "b", as in the text, so ReadJson keeps the file's member order rather than
  // sorting the keys.
  EXPECT_EQ(ok->begin().key(), "b");

  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\n  \"PrivateKey\": \"SECRETSECRET\",\n  oops}", "json: syntax error at line 3, column 3"},
      {"{\"PrivateKey\": \"SECRETSECRET", "json: unexpected end of JSON input"},
      {"", "json: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    WriteFile(dir.Path("bad.json"), c.text);
    auto r = ReadJson(dir.Path("bad.json"));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  auto missing = ReadJson(dir.Path("missing.json"));
  ASSERT_FALSE(missing.ok());
  // A file that cannot be opened gives an error naming the path, with the system's error text.
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Path("missing.json") + ": no such file or directory");
}

}  // namespace
}  // namespace kelm::util
