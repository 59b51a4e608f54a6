/*
 * Checks that each TextDump write replaces the whole file and never writes through a symbolic
 * link, and that Open accepts only a folder owned by the effective user and writable by no one
 * else. Write returns an error, so a false result means the write went through.
 */
#include "desktop/shell/text_dump.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kelm::desktop::shell {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

TEST(TextDump, WritesWholeFilesWithoutFollowingLinks) {
  testsupport::TempDir dir, other;
  std::string victim = other.Path("victim");
  WriteFile(victim, "precious");
  auto dump = TextDump::Open(dir.Path("text"));
  ASSERT_TRUE(dump) << dump.error().Message();
  ASSERT_FALSE((*dump)->Write("first"));
  ASSERT_FALSE((*dump)->Write("second"));
  EXPECT_EQ(ReadFile(dir.Path("text")), "second");

  // A link in the file's place is replaced, not followed.
  fs::remove(dir.Path("text"));
  // The link points into another folder, so a write that followed it would overwrite victim
  // instead of leaving a regular file at text.
  fs::create_symlink(victim, dir.Path("text"));
  ASSERT_FALSE((*dump)->Write("third"));
  EXPECT_FALSE(fs::is_symlink(dir.Path("text")));
  EXPECT_EQ(ReadFile(dir.Path("text")), "third");
  // A link in the place of the new file is refused.
  fs::create_symlink(victim, dir.Path("text.new"));
  // True here means Write returned an error; victim keeping its bytes shows the link at text.new
  // was not written through.
  EXPECT_TRUE((*dump)->Write("fourth"));
  EXPECT_EQ(ReadFile(victim), "precious");
}

TEST(TextDump, OnlyInAFolderOfItsOwnUser) {
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  auto open = TextDump::Open(dir.Path("text"));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), dir.path() + " must belong to uid " +
                                        std::to_string(::geteuid()) +
                                        " and be writable by nobody else");
  if (::geteuid() == 0) {
    ::chmod(dir.path().c_str(), 0755);
    // Only root can give the folder to another uid; even with mode 0755, the wrong owner alone is
    // refused.
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    EXPECT_FALSE(TextDump::Open(dir.Path("text")));
  }
  // Neither refused Open leaves a file behind.
  EXPECT_FALSE(fs::exists(dir.Path("text")));
}

}  // namespace
}  // namespace kelm::desktop::shell
