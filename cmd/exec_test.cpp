/*
 * Tests Exec and the ChildProcess it is built on by running real programs, mostly sh with a
 * script. Exec cases check that output is trimmed, that every non-zero ending collapses to -1,
 * that arguments pass through unchanged, and that only failures to start come back as errors. The
 * ChildProcess cases check the destructor, a child that outlives the thread that started it,
 * streaming output to a callback, and environment overrides. One test briefly changes PATH and the
 * working directory, and restores both before it asserts anything.
 */
#include "cmd/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cmd/child_process.h"

namespace kelm::cmd {
namespace {

// Passes HideWindow as false and fails the test on a start error, but still returns the result so
// the caller's expectations run.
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

  // Status 5 still gives -1, because ExecResult records only success or failure; stderr is
  // captured, and trimming removes echo's line end.
  auto failed = Sh({"-c", "echo 'it broke' >&2; exit 5"});
  EXPECT_EQ(failed.ExitCode, -1);
  EXPECT_EQ(failed.Stderr, "it broke");
  EXPECT_EQ(failed.Name, "sh");
  ASSERT_EQ(failed.Args.size(), 2u);
}

TEST(Exec, ArgumentsArriveExactly) {
  // The "sh" after the script becomes $0, so the four values after it are $1 to $4; the empty one
  // prints as [], and quotes, blanks, $ and backticks arrive unexpanded because Exec passes a list
  // rather than a command string.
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

TEST(Exec, EveryFailureIsMinusOne) {
  // The empty script exits 0, so only it expects 0; kill -TERM $$ ends the shell by a signal,
  // which also counts as -1.
  for (const char* script : {"exit 1", "exit 2", "kill -TERM $$", ""}) {
    auto res = Sh({"-c", script});
    EXPECT_EQ(res.ExitCode, *script ? -1 : 0) << script;
    EXPECT_EQ(res.Stdout, "");
    EXPECT_EQ(res.Stderr, "");
  }
}

// A directory of its own, removed at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kelm-exec-test-XXXXXX";
    // mkdtemp replaces the XXXXXX inside tmpl itself, and path_ keeps the name it produced.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, const std::string& text, mode_t mode) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
};

TEST(Exec, FileThatCannotRunIsAStartError) {
  TempDir dir;
  // Mode 0644 is readable but not executable, so the failure is a start error from exec, not an
  // exit code.
  std::string p = dir.Write("not-executable", "#!/bin/sh\necho no\n", 0644);
  auto [res, err] = Exec({p, {}, "", false});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "fork/exec " + p + ": permission denied");
  EXPECT_EQ(res.ExitCode, -1);
}

TEST(Exec, ProgramOnlyInCurrentDirectoryIsRefused) {
  // A program reached through a relative PATH entry never runs, even
  // when the working directory holds one of that name.
  TempDir dir;
  dir.Write("kelm-here", "#!/bin/sh\necho ran\n", 0755);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string old_path = std::getenv("PATH");
  // The empty entry between the two colons means the current directory; /usr/bin and /bin hold no
  // kelm-here, so the lookup reaches that entry.
  setenv("PATH", ("/usr/bin:/bin::" + old_path).c_str(), 1);
  auto [res, err] = Exec({"kelm-here", {}, "", false});
  setenv("PATH", old_path.c_str(), 1);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "exec: \"kelm-here\": cannot run executable found relative to current directory");
  EXPECT_EQ(res.Stdout, "");

  // Named with its directory, it runs.
  auto [named, err2] = Exec({dir.path() + "/kelm-here", {}, "", false});
  EXPECT_FALSE(err2);
  EXPECT_EQ(named.Stdout, "ran");
}

TEST(Exec, WorkingDirectory) {
  EXPECT_EQ(Sh({"-c", "pwd"}, "/tmp").Stdout, "/tmp");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // With an empty Dir, the child inherits the test's working directory.
  EXPECT_EQ(Sh({"-c", "pwd"}).Stdout, cwd);
}

TEST(Exec, LargeOutputOnBothStreamsNeverBlocks) {
  // 4 MiB on each stream, written alternately: a runner that read one
  // stream to its end before the other would hang here.
  auto res = Sh({"-c",
                 "i=0; while [ $i -lt 64 ]; do head -c 65536 /dev/zero | tr '\\0' a; "
                 "head -c 65536 /dev/zero | tr '\\0' b >&2; i=$((i+1)); done"});
  EXPECT_EQ(res.ExitCode, 0);
  // 64 rounds of 65536 bytes is 4194304, which is 4u << 20 on each stream; the output holds no
  // white space, so trimming does not shorten it.
  EXPECT_EQ(res.Stdout.size(), 4u << 20);
  EXPECT_EQ(res.Stderr.size(), 4u << 20);
}

TEST(TrimSpace, UnicodeWhiteSpace) {
  // The UTF-8 forms of U+00A0 (2 bytes), U+3000 and U+2028 (3 bytes each) are trimmed along with
  // ASCII white space, while the inner blank stays.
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
  // Signal 0 only checks whether the pid exists; -1 means the destructor both killed and reaped
  // it, since a zombie would still answer.
  EXPECT_EQ(kill(pid, 0), -1);
}

TEST(ChildProcess, KillWithProcessOutlivesTheStartingThread) {
  // A child bound to the process survives the end of the thread that
  // started it, and its owner still ends it.
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    SpawnOptions sleep;
    sleep.name = "sleep";
    sleep.args = {"60"};
    sleep.kill_with_process = true;
    sleep.death_signal = SIGTERM;
    auto started = ChildProcess::Start(sleep);
    ASSERT_TRUE(started.ok()) << started.error().Message();
    child = std::move(*started);
  }).join();
  ASSERT_TRUE(child);
  // This gives a death signal tied to the starting thread time to arrive; an empty TryWait means
  // the child is still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(child->TryWait().has_value()) << "the child died with its starting thread";
  int status = child->Stop();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(ChildProcess, StreamsChunksToASink) {
  SpawnOptions sh;
  sh.name = "sh";
  sh.args = {"-c", "echo out; echo err >&2"};
  auto child = ChildProcess::Start(sh);
  ASSERT_TRUE(child.ok());
  std::string out, err;
  (*child)->ReadOutputs(
      [&](bool is_stderr, std::string_view chunk) { (is_stderr ? err : out).append(chunk); });
  EXPECT_EQ((*child)->Wait(), 0);
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, "err\n");
}

TEST(ChildProcess, GivenVariablesReplaceInheritedOnes) {
  ASSERT_EQ(setenv("KELM_TEST_VAR", "inherited", 1), 0);
  SpawnOptions printenv;
  printenv.name = "printenv";
  printenv.args = {"KELM_TEST_VAR"};
  // The value set with setenv is still inherited, so "given" in the output shows that env replaces
  // it rather than adding a second entry.
  printenv.env = {"KELM_TEST_VAR=given"};
  auto child = ChildProcess::Start(printenv);
  ASSERT_TRUE(child.ok());
  std::string out;
  (*child)->ReadOutputs(&out, nullptr);
  (*child)->Wait();
  EXPECT_EQ(out, "given\n");
  unsetenv("KELM_TEST_VAR");
}

}  // namespace
}  // namespace kelm::cmd
