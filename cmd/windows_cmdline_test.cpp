/*
 * Checks EscapeWindowsArg with a table of arguments and their command-line forms, and checks that
 * WindowsCommandLine joins the escaped name and arguments with single blanks.
 */
#include "cmd/detail/windows_cmdline.h"

#include <gtest/gtest.h>

namespace kelm::cmd {
namespace {

TEST(EscapeWindowsArg, Table) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"C:\\dir\\file", "C:\\dir\\file"},  // backslashes alone stay
      {"C:\\dir\\", "C:\\dir\\"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"name=\"ZevuZor\"", "name=\\\"ZevuZor\\\""},
      {"remoteip=\"100.100.0.0/16\"", "remoteip=\\\"100.100.0.0/16\\\""},
      {"a\\\"b", "a\\\\\\\"b"},            // a\"b -> a\\\"b
      {"a\\\\\"b", "a\\\\\\\\\\\"b"},      // a\\"b -> a\\\\\"b
      {"dir with\\", "\"dir with\\\\\""},  // closing quote: trailing \ doubled
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\\\""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeWindowsArg(c.arg), c.want) << c.arg;
}

TEST(WindowsCommandLine, JoinsWithSingleBlanks) {
  EXPECT_EQ(
      WindowsCommandLine("netsh", {"advfirewall", "firewall", "del", "rule", "name=\"ZevuZor\""}),
      "netsh advfirewall firewall del rule name=\\\"ZevuZor\\\"");
  // The program name is escaped like any argument, so its blank wraps it in quotes; the empty
  // argument becomes "".
  EXPECT_EQ(WindowsCommandLine("C:\\Program Files\\x.exe", {"", "a b"}),
            "\"C:\\Program Files\\x.exe\" \"\" \"a b\"");
  // With no arguments, the line is just the name, with no trailing blank.
  EXPECT_EQ(WindowsCommandLine("route", {}), "route");
}

}  // namespace
}  // namespace kelm::cmd
