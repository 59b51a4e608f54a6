/*
 * Checks RootControlledProgram against file layouts built as root under a fresh folder, one case
 * per layout. Each case's make lambda builds its layout only when the loop calls it, and then
 * returns the path to check. The result is compared with the resolved path, or with the reason
 * text after the "refusing to run PATH as root: " prefix, which names the path as given.
 */
#include "cmd/trusted_program.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "tests/net/skip.h"

namespace kelm::cmd {
namespace {

namespace fs = std::filesystem;

// Layouts of a program file below a fresh root-owned folder (mode 0700,
// in the machine's sticky temporary folder).
class RootControlledProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) KELM_SKIP_TEST("needs root (files of other owners)");
    std::string tmpl = (fs::temp_directory_path() / "kelm-trust-XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl's buffer; base_ is set only after that succeeds, so
    // TearDown has nothing to remove otherwise.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    if (!base_.empty()) fs::remove_all(base_);
  }

  // A folder below the base with the mode and owner.
  std::string Dir(const std::string& name, mode_t mode, uid_t owner = 0) {
    std::string path = base_ + "/" + name;
    // Missing parents are created too, but only the last folder gets the owner and mode given
    // here; the group is always 0.
    fs::create_directories(path);
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  std::string File(const std::string& dir, mode_t mode = 0755, uid_t owner = 0) {
    std::string path = dir + "/kelm";
    std::ofstream(path) << "#!/bin/sh\n";
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  std::string base_;
};

TEST_F(RootControlledProgramTest, Layouts) {
  struct Case {
    const char* name;
    // Cases use distinct folder names, so each one's layout is independent of the order the cases
    // run in.
    std::function<std::string()> make;  // the path to check
    std::string want;                   // the resolved path, or the reason
    bool ok;
  };
  const Case cases[] = {
      {"root's file in root's folder", [&] { return File(Dir("a", 0755)); }, base_ + "/a/kelm",
       true},
      {"a folder its group may write", [&] { return File(Dir("b", 0775)); },
       base_ + "/b is writable by users other than root (mode 0775)", false},
      {"a folder everyone may write", [&] { return File(Dir("c", 0757)); },
       base_ + "/c is writable by users other than root (mode 0757)", false},
      {"a sticky folder as the program's own", [&] { return File(Dir("d", 01777)); },
       base_ + "/d is writable by users other than root (mode 1777)", false},
      {"a sticky folder above a root-owned one",
       [&] {
         // The sticky, world-writable e sits above f, which passes, so it is allowed; case d shows
         // the same mode refused as the program's own folder.
         Dir("e", 01777);
         return File(Dir("e/f", 0755));
       },
       base_ + "/e/f/kelm", true},
      {"a file its group may write", [&] { return File(Dir("g", 0755), 0775); },
       base_ + "/g/kelm is writable by users other than root (mode 0775)", false},
      {"a file of another user", [&] { return File(Dir("h", 0755), 0755, 65534); },
       base_ + "/h/kelm is owned by uid 65534, not by root", false},
      {"a folder of another user", [&] { return File(Dir("i", 0755, 65534)); },
       base_ + "/i is owned by uid 65534, not by root", false},
      {"a link to a file in a folder others may write",
       [&] {
         std::string target = File(Dir("j/open", 0777));
         // The link sits in a root-owned folder, but the target's folder is what gets checked,
         // because the path is resolved first.
         fs::create_symlink(target, Dir("j/bin", 0755) + "/kelm");
         return base_ + "/j/bin/kelm";
       },
       base_ + "/j/open is writable by users other than root (mode 0777)", false},
      {"a link to root's file",
       [&] {
         std::string target = File(Dir("k/real", 0755));
         fs::create_symlink(target, Dir("k/bin", 0755) + "/kelm");
         return base_ + "/k/bin/kelm";
       },
       base_ + "/k/real/kelm", true},
      {"no file in root's folder", [&] { return Dir("l", 0755) + "/kelm"; }, base_ + "/l/kelm",
       true},
      {"no file in a folder others may write", [&] { return Dir("m", 0777) + "/kelm"; },
       base_ + "/m is writable by users other than root (mode 0777)", false},
      {"a link to nothing",
       [&] {
         // The target in n2 does not exist, so resolving fails with ENOENT; lstat still finds the
         // link itself, and the error names the link's path.
         std::string link = Dir("n", 0755) + "/kelm";
         fs::create_symlink(Dir("n2", 0777) + "/kelm", link);
         return link;
       },
       base_ + "/n/kelm: no such file or directory", false},
      {"a folder", [&] { return Dir("o", 0755); }, base_ + "/o is not a regular file", false},
      {"a relative path", [&] { return std::string("bin/kelm"); }, "not an absolute path", false},
  };
  for (const auto& c : cases) {
    std::string path = c.make();
    auto got = RootControlledProgram(path);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << *got;
      // The message repeats the path as it was passed, not the resolved one.
      EXPECT_EQ(got.error().Message(), "refusing to run " + path + " as root: " + c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace kelm::cmd
