// The browser as the desktop user: the real setpriv, with a stand-in gio
// that records who runs it, with what and in which environment.
#include "desktop/shell/browser.h"
#include "desktop/shell/browser_linux.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/net/skip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

namespace kelm::desktop::shell {
namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Each case gives the PKEXEC_UID and SUDO_UID values, with null meaning unset. A non-empty
// PKEXEC_UID wins and an empty one falls back to SUDO_UID. Zero, a negative value, extra
// characters before or after the digits, 4294967295 and values past 32 bits all give no user.
TEST(DesktopUser, FromPkexecElseSudo) {
  struct Case {
    const char* pkexec;
    const char* sudo;
    std::optional<uid_t> want;
  } cases[] = {
      {nullptr, "1000", 1000},     {"1001", "1000", 1001},       {"", "1000", 1000},
      {nullptr, nullptr, {}},      {nullptr, "0", {}},           {"0", "1000", {}},
      {nullptr, "-5", {}},         {nullptr, "1000x", {}},       {nullptr, " 1000", {}},
      {nullptr, "4294967295", {}}, {nullptr, "99999999999", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopUser(c.pkexec, c.sudo), c.want)
        << (c.pkexec ? c.pkexec : "-") << " " << (c.sudo ? c.sudo : "-");
  }
}

class OpenInBrowserAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) KELM_SKIP_TEST("needs root");
    // The user who runs the stand-in must reach it and its record.
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_.Path("bin"));
    std::filesystem::create_directories(dir_.Path("out"));
    ::chmod(dir_.Path("out").c_str(), 0777);
    WriteFile(dir_.Path("bin/gio"),
              "#!/bin/sh\n{ id -u; id -g; echo \"$HOME|$DISPLAY|${ROOT_ONLY:-}\"; "
              "for a; do printf '[%s]' \"$a\"; done; echo; } >'" +
                  record_ + "'\n");
    ::chmod(dir_.Path("bin/gio").c_str(), 0755);
    // PATH is kept so TearDown can restore it; it stays empty when SetUp skipped before changing
    // anything.
    path_ = std::getenv("PATH");
    ::setenv("PATH", (dir_.Path("bin") + ":" + path_).c_str(), 1);
    ::setenv("DISPLAY", ":42", 1);
    ::setenv("ROOT_ONLY", "root's own", 1);
    // Both are unset, so each test chooses the desktop user itself.
    for (const char* v : {"PKEXEC_UID", "SUDO_UID"}) ::unsetenv(v);
  }
  void TearDown() override {
    if (!path_.empty()) ::setenv("PATH", path_.c_str(), 1);
  }

  testsupport::TempDir dir_;
  std::string record_ = dir_.Path("out/record");
  std::string path_;
};

TEST_F(OpenInBrowserAsRoot, RunsAsTheDesktopUserWithTheDisplayOnly) {
  ::setenv("SUDO_UID", "65534", 1);
  const std::string url = "https://kelm.example/help?a=1&b='2'";
  // An empty Error means success. The record must show uid and gid 65534, DISPLAY kept and
  // ROOT_ONLY dropped.
  ASSERT_FALSE(OpenInBrowser(url));
  // nobody's group and home on Debian.
  EXPECT_EQ(ReadFile(record_), "65534\n65534\n/nonexistent|:42|\n[open][" + url + "]\n");
}

// Root at a terminal started kelm-ui: the opener, as the desktop user, can
// neither push input into that terminal nor reach a descriptor of root's.
TEST_F(OpenInBrowserAsRoot, TheOpenerReachesNothingOfRoots) {
  const std::string probe = dir_.Path("bin/probe");
  // The probe stands in for gio and records which descriptors it holds, whether it has a
  // controlling terminal and whether it could inject input.
  std::filesystem::copy_file(testsupport::TtyProbeBinary(), probe);
  WriteFile(dir_.Path("bin/gio"), "#!/bin/sh\nexec '" + probe + "' '" + record_ + "'\n");
  ::setenv("SUDO_UID", "65534", 1);
  auto run = testsupport::RunAtTerminal([] {
    Error err = OpenInBrowser("https://kelm.example/");
    return err ? err.Message() : std::string("opened");
  });
  ASSERT_TRUE(run.ok()) << run.error().Message();
  // typed is what reached the terminal, and it must be nothing.
  EXPECT_EQ(run->result, "opened");
  EXPECT_EQ(run->typed, "");
  EXPECT_EQ(ReadFile(record_), "fds: 0 1 2\nctty: none\ninjected: no\n");
}

TEST_F(OpenInBrowserAsRoot, NotAtAllWhenTheUserIsUnknown) {
  // An unset SUDO_UID and a root one are both refused before anything runs.
  for (const char* sudo : {static_cast<const char*>(nullptr), "0"}) {
    if (sudo) ::setenv("SUDO_UID", sudo, 1);
    EXPECT_EQ(OpenInBrowser("https://kelm.example/").Message(),
              "not opening https://kelm.example/: the desktop user who started the program is "
              "unknown (no PKEXEC_UID or SUDO_UID)");
  }
  EXPECT_FALSE(std::filesystem::exists(record_)) << "the opener ran";
}

}  // namespace
}  // namespace kelm::desktop::shell
