/*
 * Checks the Windows renaming rule on a table of products and builds, the os-release parser on
 * bare, quoted and escaped values, and that GetInfo fills each field of the record on the Linux
 * build.
 */
#include <gtest/gtest.h>

#include "client/system/detail/windows_product.h"
#include "client/system/info.h"
#include "client/system/os_release.h"

namespace kelm::system {
namespace {

// The table covers the 22000 boundary, builds that fail to parse (a trailing letter, empty text),
// a product without "Windows 10", and a name holding it twice, where only the first is replaced.
TEST(WindowsProductName, Build22000AndLaterIsWindows11) {
  struct Case {
    const char* product;
    const char* build;
    const char* want;
  } cases[] = {
      {"Windows 10 Pro", "22000", "Windows 11 Pro"},
      {"Windows 10 Enterprise", "22631", "Windows 11 Enterprise"},
      {"Windows 10 Pro", "21999", "Windows 10 Pro"},
      {"Windows 10 Pro", "22000a", "Windows 10 Pro"},
      {"Windows 10 Pro", "", "Windows 10 Pro"},
      {"Windows Server 2022 Standard", "25000", "Windows Server 2022 Standard"},
      {"Windows 10 Windows 10", "22000", "Windows 11 Windows 10"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windowsProductName(c.product, c.build), c.want) << c.product << " " << c.build;
  }
}

TEST(OsRelease, PrettyNameQuotedOrBare) {
  EXPECT_EQ(osReleaseValue("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                           "PRETTY_NAME"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleaseValue("PRETTY_NAME=Alpine\n", "PRETTY_NAME"), "Alpine");
  EXPECT_EQ(osReleaseValue("PRETTY_NAME='A \"b\"'\n", "PRETTY_NAME"), "A \"b\"");
  // Inside double quotes a backslash escapes the next character, while single quotes, as in the
  // line above, keep their text literally.
  EXPECT_EQ(osReleaseValue("PRETTY_NAME=\"say \\\"hi\\\"\"", "PRETTY_NAME"), "say \"hi\"");
  EXPECT_EQ(osReleaseValue("NAME=x\n", "PRETTY_NAME"), "");
  // A key that only begins with the name does not match: the next character must be '='.
  EXPECT_EQ(osReleaseValue("PRETTY_NAMEX=x\n", "PRETTY_NAME"), "");
}

// Runs on the real machine, so beyond the fixed values only the shape of each field is checked.
TEST(GetInfo, FillsTheRecordForThisMachine) {
  Info info = GetInfo();
  EXPECT_EQ(info.BuildOS, "linux");
  EXPECT_EQ(info.Kernel, "linux");
  EXPECT_EQ(info.Platform, "unknown");
  // Tied to ProgramVersion, so changing the version changes this expectation.
  EXPECT_EQ(info.KelmVersion, "v1.2");
  EXPECT_EQ(info.Core, info.OSVersion);
  EXPECT_FALSE(info.OSVersion.empty());
  EXPECT_FALSE(info.OS.empty());
  EXPECT_GT(info.CPUs, 0);
  // The host name must carry no domain part, since hostname() cuts at the first dot.
  EXPECT_EQ(info.Hostname.find('.'), std::string::npos);
}

}  // namespace
}  // namespace kelm::system
