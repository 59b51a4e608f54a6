// The unit file and the init script, as text and as systemd and the shell
// read them back.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "client/service/manager_linux.h"

namespace kelm::service::detail {
namespace {

namespace fs = std::filesystem;

ServiceText Kelm(std::string program, std::vector<std::string> arguments) {
  return {"Kelm",
          "kelm",
          "KeLm",
          "A mesh network that connects your devices into a single private network.",
          std::move(program),
          std::move(arguments)};
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> Capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Arguments that need every kind of quoting.
const std::vector<std::string> kAwkward = {"service",
                                           "run",
                                           "--config",
                                           "/var/lib/my kelm/con\"fig\\'s.json",
                                           "100% $HOME ${X} $$",
                                           "line\nbreak\ttab",
                                           "ünïcode",
                                           ""};

TEST(SystemdUnit, NamesTheServiceAndRunsTheProgramAtBoot) {
  EXPECT_EQ(SystemdUnit(
                Kelm("/usr/bin/kelm", {"service", "run", "--config", "/var/lib/kelm/config.json"})),
            "# A mesh network that connects your devices into a single private network.\n"
            "[Unit]\n"
            "Description=KeLm\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "Environment=KELM_SERVICE=1\n"
            "ExecStart=\"/usr/bin/kelm\" \"service\" \"run\" \"--config\" "
            "\"/var/lib/kelm/config.json\"\n"
            "KillMode=mixed\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(SystemdUnit, QuotesArgumentsBySystemdRules) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"100%", "\"100%%\""},
      {"$HOME", "\"$$HOME\""},
      {"a\nb\tc\x7f", "\"a\\x0ab\\x09c\\x7f\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SystemdQuote(c.word), c.quoted) << c.word;
}

// systemd's own parser accepts the unit without a word of complaint, also
// for a program in a folder with blanks and arguments that need escapes.
TEST(SystemdUnit, SystemdAcceptsIt) {
  fs::path dir = fs::temp_directory_path() / ("kelm unit " + std::to_string(::getpid()));
  fs::create_directories(dir / "my bin");
  fs::path program = dir / "my bin" / "kelm 100%";
  fs::copy_file("/bin/true", program);
  fs::path unit = dir / "kelm.service";
  std::ofstream(unit) << SystemdUnit(Kelm(program, kAwkward));
  auto [rc, said] = Capture("systemd-analyze verify " + ShellQuote(unit.string()) + " 2>&1");
  fs::remove_all(dir);
  EXPECT_EQ(rc, 0) << said;
  EXPECT_EQ(said, "");
}

TEST(SystemdState, MapsTheUnitStates) {
  struct Case {
    std::string show;
    std::string want;  // "running", "stopped" or the error text
  } cases[] = {
      {"LoadState=loaded\nActiveState=active\n", "running"},
      {"ActiveState=activating\nLoadState=loaded", "running"},
      {"LoadState=loaded\nActiveState=reloading", "running"},
      {"LoadState=loaded\nActiveState=inactive", "stopped"},
      {"LoadState=loaded\nActiveState=deactivating", "stopped"},
      {"LoadState=loaded\nActiveState=failed", "stopped"},
      {"LoadState=not-found\nActiveState=inactive", "the service is not installed"},
      {"LoadState=loaded\nActiveState=maintenance", "unknown status maintenance"},
  };
  for (const auto& c : cases) {
    auto status = ParseSystemdState(c.show);
    std::string got = !status                     ? status.error().Message()
                      : *status == State::Running ? "running"
                                                  : "stopped";
    EXPECT_EQ(got, c.want) << c.show;
  }
  EXPECT_TRUE(ParseSystemdState("LoadState=not-found").error().Is(ErrNotInstalled));
}

// The words as the shell hands them to a program.
std::vector<std::string> ShellWords(const std::string& quoted_words) {
  std::string script = "printf '%s\\0' " + quoted_words;
  auto [rc, out] = Capture("sh -c " + ShellQuote(script));
  std::vector<std::string> words;
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  return words;
}

TEST(InitScript, QuotesWordsForTheShell) {
  std::string quoted;
  for (const auto& w : kAwkward) quoted += ShellQuote(w) + " ";
  EXPECT_EQ(ShellWords(quoted), kAwkward);
  EXPECT_EQ(ShellQuote("it's"), "'it'\\''s'");
}

TEST(InitScript, RunsTheProgramThroughStartStopDaemon) {
  ServiceText s = Kelm("/opt/my kelm/kelm", kAwkward);
  std::string script = InitScript(s);
  for (const char* line : {
           "#!/bin/sh\n### BEGIN INIT INFO\n# Provides:          kelm\n",
           "# Default-Start:     2 3 4 5\n# Default-Stop:      0 1 6\n",
           "# Short-Description: KeLm\n"
           "# Description:       A mesh network that connects your devices into a single "
           "private network.\n### END INIT INFO\n",
           "DAEMON='/opt/my kelm/kelm'\nPIDFILE=/run/kelm.pid\nSERVICE='service Kelm'\n"
           "KELM_SERVICE=1\nexport KELM_SERVICE\n",
           "--make-pidfile --pidfile \"$PIDFILE\"",
           "--retry TERM/20 --remove-pidfile",
           "did not stop within 20s",
       }) {
    EXPECT_NE(script.find(line), std::string::npos) << line;
  }
  // The program's arguments reach it as they were given.
  size_t start = script.find("--exec \"$DAEMON\" --") + std::string("--exec \"$DAEMON\" --").size();
  std::string args = script.substr(start, script.find("\n}", start) - start);
  EXPECT_EQ(ShellWords(args), kAwkward);

  fs::path file = fs::temp_directory_path() / ("kelm-script-" + std::to_string(::getpid()));
  std::ofstream(file) << script;
  EXPECT_EQ(std::system(("sh -n " + file.string()).c_str()), 0);
  fs::remove(file);
}

}  // namespace
}  // namespace kelm::service::detail
