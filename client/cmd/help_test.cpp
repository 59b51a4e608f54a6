/*
 * Checks the help text by searching it for fragments. The root must list its commands in name
 * order and its flags with their defaults, a parent must start with its short text, and a leaf
 * must show only the [flags] usage. It also checks that DefaultFlags follows PROGRAMDATA.
 */
#include "client/cmd/detail/help.h"

#include <gtest/gtest.h>

#include "client/cmd/detail/flags.h"
#include "client/internal/config.h"

namespace kelm::cli {
namespace {

TEST(Help, CommandsInNameOrderAndFlagsWithDefaults) {
  std::string root = HelpText({});
  std::vector<size_t> at;
  // Two leading spaces and one trailing space match the rows of the Commands section rather than
  // other mentions of the names. Offsets that rise in order then mean the rows are in name order.
  for (const char* name :
       {"  completion ", "  help ", "  init ", "  service ", "  up ", "  version "}) {
    at.push_back(root.find(name));
    ASSERT_NE(at.back(), std::string::npos) << name << "\n" << root;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << root;
  EXPECT_NE(root.find("--config string"), std::string::npos);
  // DataFolder is used in the expected text, so the check holds whatever PROGRAMDATA is during the
  // run.
  EXPECT_NE(root.find("KeLm config file location (default \"" + DataFolder() + "config.json\")"),
            std::string::npos)
      << root;
  EXPECT_NE(root.find("sets Kelm log level (default \"error\")"), std::string::npos);
  // The built-in host is what a new file gets; a given --server replaces it.
  EXPECT_NE(root.find("sets server address (default \"" +
                      std::string(internal::DefaultServerHost()) + "\")"),
            std::string::npos)
      << root;
  EXPECT_NE(root.find("--preshared-key-file string"), std::string::npos) << root;

  std::string service = HelpText({"service"});
  // rfind from position 0 works as a starts-with test: the short text must lead the help.
  EXPECT_EQ(service.rfind("manages KeLm service\n", 0), 0u) << service;
  EXPECT_NE(service.find("uninstalls KeLm service from system"), std::string::npos);
  std::string init = HelpText({"init"});
  EXPECT_NE(init.find("kelm init [flags]"), std::string::npos) << init;
  EXPECT_EQ(init.find("[command]"), std::string::npos) << init;
}

TEST(Flags, DataFolderFollowsProgramData) {
  // setenv changes the environment of the whole test process, so the variable is removed again
  // before the fallback folder is checked.
  ASSERT_EQ(setenv("PROGRAMDATA", "/tmp/pd", 1), 0);
  EXPECT_EQ(DefaultFlags().ConfigPath, "/tmp/pd/Kelm/config.json");
  EXPECT_EQ(DefaultFlags().LogFile, "/tmp/pd/Kelm/client.log");
  ASSERT_EQ(unsetenv("PROGRAMDATA"), 0);
  EXPECT_EQ(DefaultFlags().ConfigPath, "/var/lib/kelm/config.json");
  EXPECT_EQ(DefaultFlags().LogLevel, "error");
  EXPECT_TRUE(DefaultFlags().SetupKey.empty());
}

}  // namespace
}  // namespace kelm::cli
