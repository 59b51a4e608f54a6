/*
 * Tests run, which starts a program with the given arguments and optional standard input. It
 * returns the program's standard output, or a text naming the failing exit status, the signal or
 * the start error. Each test writes a shell script into a fresh folder and checks the returned
 * text.
 */
#include "desktop/detail/exec.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace kelm::desktop {
namespace {

using testsupport::TempDir;

// A shell script in a fresh folder, as the program to run.
class RunTest : public ::testing::Test {
 protected:
  // Each call rewrites the same path; mode 0644 makes the script not executable.
  std::string Script(const std::string& body, mode_t mode = 0755) {
    std::string path = dir_.Path("prog");
    testsupport::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
  TempDir dir_;
};

TEST_F(RunTest, OutcomeTexts) {
  struct Case {
    const char* name;
    const char* body;
    std::string want;
  };
  // A non-zero exit discards whatever was printed, and kill -9 gives the signal's name rather than
  // a status.
  const Case cases[] = {
      {"whole output with its line ends, standard error dropped",
       "printf 'KeLm service Running\\n\\nsecond\\n'; echo 'log line' >&2",
       "KeLm service Running\n\nsecond\n"},
      {"success without output", "exit 0", ""},
      {"a failing status hides the output", "echo 'half done'; exit 1", "exit status 1"},
      {"the status in decimal", "exit 42", "exit status 42"},
      {"standard input and error are the null device", "readlink /proc/$$/fd/0 /proc/$$/fd/2",
       "/dev/null\n/dev/null\n"},
      {"killed by a signal", "kill -9 $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(Script(c.body), {}), c.want) << c.name;
  }
}

TEST_F(RunTest, ArgumentsReachTheProgramUntouched) {
  std::string prog = Script("for a; do printf '[%s]' \"$a\"; done");
  EXPECT_EQ(run(prog, {"init", "--setup-key", ""}), "[init][--setup-key][]");
  // Quotes, substitutions and separators reach the script literally because no shell parses them,
  // so no x file appears in either folder.
  const std::string nasty = " a b 'c' \"d\" $(touch x) `touch y`; z | w & * \\ \n";
  EXPECT_EQ(run(prog, {"init", "--setup-key", nasty}), "[init][--setup-key][" + nasty + "]");
  struct stat st {};
  EXPECT_NE(::stat(dir_.Path("x").c_str(), &st), 0);
  EXPECT_NE(::stat("x", &st), 0);
}

TEST_F(RunTest, InputReachesStandardInputAndNoArgument) {
  std::string prog = Script("printf '%s|' \"$#\"; cat");
  // The input arrives on standard input while $# stays 0.
  EXPECT_EQ(run(prog, {}, std::string("the key\n")), "0|the key\n");
}

TEST_F(RunTest, StartFailuresNameTheProgram) {
  std::string missing = dir_.Path("kelm");
  EXPECT_EQ(run(missing, {"service", "start"}),
            "fork/exec " + missing + ": no such file or directory");
  std::string plain = Script("echo never", 0644);
  EXPECT_EQ(run(plain, {}), "fork/exec " + plain + ": permission denied");
}

}  // namespace
}  // namespace kelm::desktop
