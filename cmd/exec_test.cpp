#include "cmd/exec.h"

#include <gtest/gtest.h>

#include "cmd/child_process.h"

namespace kelm::cmd {
namespace {

ExecResult Sh(std::vector<std::string> args, std::string dir = "") {
  auto [res, err] = Exec({"sh", std::move(args), std::move(dir), false});
  EXPECT_FALSE(err) << err.Message();
  return res;
}

TEST(Exec, TrimsOutputAndReportsOnlySuccessOrFailure) {
  auto ok = Sh({"-c", "printf '  done\\n'"});
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_EQ(ok.Stdout, "done");
  EXPECT_EQ(ok.Stderr, "");

  auto failed = Sh({"-c", "echo 'it broke' >&2; exit 5"});
  EXPECT_EQ(failed.ExitCode, -1);
  EXPECT_EQ(failed.Stderr, "it broke");
  EXPECT_EQ(failed.Name, "sh");
  ASSERT_EQ(failed.Args.size(), 2u);
}

TEST(Exec, ArgumentsArriveExactly) {
  auto res = Sh({"-c", "for a; do printf '[%s]' \"$a\"; done", "sh", "name=\"ZevuZor\"", "",
                  "two words", "$HOME;`x`"});
  EXPECT_EQ(res.Stdout, "[name=\"ZevuZor\"][][two words][$HOME;`x`]");
}

TEST(Exec, StartFailuresAreErrors) {
  auto [missing, err1] = Exec({"kelm-no-such-program", {}, "", false});
  ASSERT_TRUE(err1);
  EXPECT_EQ(err1.Message(), "exec: \"kelm-no-such-program\": executable file not found in $PATH");
  EXPECT_EQ(missing.ExitCode, -1);
  EXPECT_EQ(missing.Stdout, "");

  auto [nodir, err2] = Exec({"sh", {"-c", "true"}, "/nonexistent-kelm-dir", false});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "chdir /nonexistent-kelm-dir: no such file or directory");
  EXPECT_EQ(nodir.ExitCode, -1);
}

TEST(Exec, WorkingDirectory) {
  EXPECT_EQ(Sh({"-c", "pwd"}, "/tmp").Stdout, "/tmp");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(Sh({"-c", "pwd"}).Stdout, cwd);
}

TEST(Exec, LargeOutputOnBothStreamsNeverBlocks) {
  // 4 MiB on each stream, written alternately: a runner that read one
  // stream to its end before the other would hang here.
  auto res = Sh({"-c",
                  "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' a; "
                  "head -c 65536 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done"});
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_EQ(res.Stdout.size(), 4u << 20);
  EXPECT_EQ(res.Stderr.size(), 4u << 20);
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace("\u00a0\u3000 x y\u2028\t\n"), "x y");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace(" \n "), "");
}

TEST(ChildProcess, DestructorKillsAndReaps) {
  pid_t pid;
  {
    SpawnOptions sleep;
    sleep.name = "sleep";
    sleep.args = {"60"};
    auto child = ChildProcess::Start(sleep);
    ASSERT_TRUE(child.ok());
    pid = (*child)->pid();
  }
  EXPECT_EQ(kill(pid, 0), -1);
}

}  // namespace
}  // namespace kelm::cmd
