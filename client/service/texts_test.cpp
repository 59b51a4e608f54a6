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

// Fills the ServiceText in field order with fixed names. The stop timeout keeps its default, which
// the expectations below read as 20 s.
ServiceText Kelm(std::string program, std::vector<std::string> arguments,
                 std::vector<std::string> folders = {}) {
  return {"Kelm",
          "kelm",
          "KeLm",
          "A mesh network that connects your devices into a single private network.",
          std::move(program),
          std::move(arguments),
          std::move(folders)};
}

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> Capture(const std::string& command) {
  // popen runs the command through /bin/sh. pclose gives a wait status, decoded as in RunCommand,
  // with -1 for a failed popen or an abnormal end.
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return {-1, ""};
  std::string out;
  char buf[256];
  // Reads until fread returns 0, at end of output or on a read error.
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
  std::string unit =
      SystemdUnit(Kelm("/usr/bin/kelm", {"service", "run", "--config", "/var/lib/kelm/config.json"},
                       {"/var/lib/kelm"}));
  // Each fragment is searched for as a whole substring, so lines inside a fragment must be
  // adjacent and in order. The fragments themselves may appear in any order.
  for (const char* part : {
           "# A mesh network that connects your devices into a single private network.\n"
           "[Unit]\n"
           "Description=KeLm\n",
           "[Service]\n"
           "Type=exec\n"
           "Environment=KELM_SERVICE=1\n"
           "ExecStart=\"/usr/bin/kelm\" \"service\" \"run\" \"--config\" "
           "\"/var/lib/kelm/config.json\"\n"
           "Restart=on-abnormal\n"
           "RestartSec=5s\n"
           "KillMode=mixed\n"
           "TimeoutStopSec=20s\n",
           // The configuration's folder is the state folder: no other is named.
           "StateDirectory=kelm\nStateDirectoryMode=0750\nRuntimeDirectory=wireguard\n",
           "\n[Install]\nWantedBy=multi-user.target\n",
       }) {
    EXPECT_NE(unit.find(part), std::string::npos) << part << "\nin\n" << unit;
  }
  // /var/lib/kelm is the state folder itself, so ExtraFolders drops it and no ReadWritePaths line
  // may name it.
  EXPECT_EQ(unit.find("ReadWritePaths=\"/var/lib"), std::string::npos) << unit;
}

// A configuration elsewhere stays writable in the sandbox.
TEST(SystemdUnit, NamesTheConfigurationFolder) {
  // The trailing slash is stripped and % is doubled, so "/srv/my kelm 100%/" becomes
  // ReadWritePaths="/srv/my kelm 100%%". "/var/lib/kelm/x" lies inside the state folder and is
  // left out entirely.
  std::string unit =
      SystemdUnit(Kelm("/usr/bin/kelm", {}, {"/srv/my kelm 100%/", "/var/lib/kelm/x"}));
  EXPECT_NE(unit.find("StateDirectory=kelm\nStateDirectoryMode=0750\n"
                      "ReadWritePaths=\"/srv/my kelm 100%%\"\nRuntimeDirectory"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("/var/lib/kelm/x"), std::string::npos) << unit;
}

TEST(SystemdUnit, QuotesArgumentsBySystemdRules) {
  // The rules under test: backslash and double quote are escaped, % becomes %%, $ becomes $$, and
  // control bytes become \xNN, so a newline turns into \x0a.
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
  // The pid keeps concurrent runs apart. The blanks in the folder names, and the % in the
  // program's name, exercise the quoting in ExecStart and ReadWritePaths.
  fs::path dir = fs::temp_directory_path() / ("kelm unit " + std::to_string(::getpid()));
  fs::create_directories(dir / "my bin");
  fs::path program = dir / "my bin" / "kelm 100%";
  // A copy of /bin/true gives ExecStart a real executable file at that awkward path.
  fs::copy_file("/bin/true", program);
  fs::path unit = dir / "kelm.service";
  std::ofstream(unit) << SystemdUnit(Kelm(program, kAwkward, {(dir / "my bin").string()}));
  // Standard error is merged into the captured output, so any warning makes said non-empty and
  // fails the second expectation.
  auto [rc, said] = Capture("systemd-analyze verify " + ShellQuote(unit.string()) + " 2>&1");
  // The folder is removed before the checks, so a failed expectation still leaves nothing behind.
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
    // Failures are compared by their message text; successes by the name of the state.
    std::string got = !status                     ? status.error().Message()
                      : *status == State::Running ? "running"
                                                  : "stopped";
    EXPECT_EQ(got, c.want) << c.show;
  }
  // Beyond its text, the not-found result must be the ErrNotInstalled error itself.
  EXPECT_TRUE(ParseSystemdState("LoadState=not-found").error().Is(ErrNotInstalled));
}

// The words as the shell hands them to a program.
std::vector<std::string> ShellWords(const std::string& quoted_words) {
  // printf reuses its format for every argument, ending each word with a NUL byte. Words that hold
  // newlines, tabs or blanks therefore come back intact. The script is quoted once more for sh -c.
  std::string script = "printf '%s\\0' " + quoted_words;
  auto [rc, out] = Capture("sh -c " + ShellQuote(script));
  std::vector<std::string> words;
  // Splits at each NUL byte; anything after the last NUL is not a word.
  for (size_t start = 0, end; (end = out.find('\0', start)) != std::string::npos; start = end + 1) {
    words.push_back(out.substr(start, end - start));
  }
  return words;
}

TEST(InitScript, QuotesWordsForTheShell) {
  std::string quoted;
  // The trailing blank after the last word is harmless to the shell.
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
  // Takes the rest of the do_start line, from after "--" up to the line holding the closing brace.
  // Parsing it through the shell must give back exactly kAwkward.
  std::string args = script.substr(start, script.find("\n}", start) - start);
  EXPECT_EQ(ShellWords(args), kAwkward);

  fs::path file = fs::temp_directory_path() / ("kelm-script-" + std::to_string(::getpid()));
  std::ofstream(file) << script;
  // sh -n parses the script without running any of it, so only syntax errors make the exit status
  // nonzero.
  EXPECT_EQ(std::system(("sh -n " + file.string()).c_str()), 0);
  fs::remove(file);
}

}  // namespace
}  // namespace kelm::service::detail
