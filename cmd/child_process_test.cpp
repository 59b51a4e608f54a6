// What a child gets of its owner: input through Communicate, and, in a
// session of its own, nothing of the terminal and descriptors of the
// process that started it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/child_process.h"
#include "tests/net/skip.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal.h"

namespace kelm::cmd {
namespace {

using testsupport::ReadFile;

std::unique_ptr<ChildProcess> Shell(const std::string& script) {
  SpawnOptions sh;
  sh.name = "sh";
  sh.args = {"-c", script};
  sh.stdin_mode = StdStream::kPipe;
  auto child = ChildProcess::Start(sh);
  EXPECT_TRUE(child.ok()) << child.error().Message();
  return child.ok() ? std::move(*child) : nullptr;
}

TEST(ChildProcess, CommunicateFeedsInputWhileItReadsTheOutputs) {
  const std::string big(1 << 20, 'k');
  struct Case {
    const char* name;
    const char* script;
    std::string input;
    std::string out;
  } cases[] = {
      {"input as it is, then its end", "cat; echo end", "a\nb", "a\nbend\n"},
      {"no input: at once its end", "wc -c", "", "0\n"},
      // Neither end waits for the other: the pipes are far smaller than
      // either side.
      {"output before the input is read", "head -c 300000 /dev/zero | tr '\\0' o; wc -c", big,
       std::string(300000, 'o') + "1048576\n"},
      // Its input closed early: the rest is dropped, and this process
      // lives on (no SIGPIPE).
      {"a child that reads none", "exec 0<&-; echo done", big, "done\n"},
  };
  for (const auto& c : cases) {
    auto child = Shell(c.script);
    ASSERT_TRUE(child) << c.name;
    std::string out, err;
    child->Communicate(c.input, &out, &err);
    EXPECT_EQ(child->Wait(), 0) << c.name << ": " << err;
    EXPECT_EQ(out, c.out) << c.name;
  }
}

// The child runs as nobody through setpriv, as kelm-ui's link opener runs as
// the desktop user, from a process at a terminal that it leaves open, as a
// shell does. The probe tries to push a key into the terminal (TIOCSTI) and
// lists the descriptors it holds.
TEST(ChildProcess, OwnSessionReachesNeitherTheTerminalNorOtherDescriptors) {
  if (::geteuid() != 0) KELM_SKIP_TEST("needs root (to run the child as another user)");
  auto setpriv = LookPath("setpriv");
  if (!setpriv) KELM_SKIP_TEST(setpriv.error().Message());
  testsupport::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string probe = dir.Path("probe");
  std::filesystem::copy_file(testsupport::TtyProbeBinary(), probe);
  // The kernel may refuse TIOCSTI to everyone who is not root.
  const bool tiocsti = ReadFile("/proc/sys/dev/tty/legacy_tiocsti") != "0\n";

  for (bool own_session : {true, false}) {
    auto run = testsupport::RunAtTerminal([&]() -> std::string {
      SpawnOptions options;
      options.name = *setpriv;
      options.args = {"--reuid=65534", "--regid=65534", "--clear-groups", "--", probe};
      options.stdin_mode = StdStream::kNull;
      options.stderr_mode = StdStream::kNull;
      options.own_session = own_session;
      auto child = ChildProcess::Start(options);
      if (!child) return child.error().Message();
      std::string out;
      (*child)->ReadOutputs(&out, nullptr);
      return (*child)->Wait() == 0 ? out : "probe failed: " + out;
    });
    ASSERT_TRUE(run.ok()) << run.error().Message();
    if (own_session) {
      EXPECT_EQ(run->result, "fds: 0 1 2\nctty: none\ninjected: no\n");
      EXPECT_EQ(run->typed, "");
    } else {
      // Without it the child reaches both: the test can see the fault.
      EXPECT_NE(run->result.find("ctty: yes\n"), std::string::npos) << run->result;
      EXPECT_EQ(run->result.find("fds: 0 1 2\n"), std::string::npos) << run->result;
      if (tiocsti) {
        EXPECT_NE(run->result.find("injected: yes\n"), std::string::npos) << run->result;
        EXPECT_EQ(run->typed, "#");
      }
    }
  }
}

}  // namespace
}  // namespace kelm::cmd
