// The systemd manager's steps, against a stand-in systemctl that records
// what it is asked and answers `show` from a file (systemd does not run on
// the machines that build kelm).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "client/service/manager_linux.h"
#include "tests/support/temp_dir.h"

using namespace std::chrono_literals;

namespace kelm::service::detail {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::WriteFile;

class SystemdManagerSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Path("units"));
    // Each call appends its arguments to calls; `show` prints the first
    // line of states and drops it while more follow; a verb named in
    // fail makes the call fail.
    WriteFile(dir_.Path("systemctl"),
              "#!/bin/sh\n"
              "d='" +
                  dir_.path() +
                  "'\n"
                  "echo \"$*\" >>\"$d/calls\"\n"
                  "if [ \"$1\" = show ]; then\n"
                  "  head -n 1 \"$d/states\" | tr ' ' '\\n'\n"
                  "  [ \"$(wc -l <\"$d/states\")\" -gt 1 ] && sed -i 1d \"$d/states\"\n"
                  "  exit 0\n"
                  "fi\n"
                  "if grep -qx \"$1\" \"$d/fail\" 2>/dev/null; then echo \"no $1 today\" >&2; exit "
                  "1; fi\n");
    fs::permissions(dir_.Path("systemctl"), fs::perms::owner_all);
    States({"LoadState=not-found ActiveState=inactive"});
  }

  void States(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    WriteFile(dir_.Path("states"), text);
  }

  std::unique_ptr<Manager> Make(std::chrono::seconds stop_timeout = 20s) {
    return NewSystemdManager("Kelm", "kelm", stop_timeout,
                             {dir_.Path("units"), dir_.Path("systemctl")});
  }

  ServiceText Text() {
    return {"Kelm",
            "kelm",
            "KeLm",
            "A mesh network.",
            "/usr/bin/kelm",
            {"service", "run"},
            {dir_.Path("etc")}};
  }

  std::string Calls() { return ReadFile(dir_.Path("calls")); }

  testsupport::TempDir dir_;
};

TEST_F(SystemdManagerSteps, InstallWritesTheUnitAndEnablesIt) {
  auto m = Make();
  EXPECT_EQ(*m->Installed(), false);
  ASSERT_FALSE(m->Install(Text()));
  // systemd would refuse to start a unit that names a missing folder.
  EXPECT_TRUE(fs::is_directory(dir_.Path("etc")));
  std::string unit = dir_.Path("units/kelm.service");
  EXPECT_EQ(ReadFile(unit), SystemdUnit(Text()));
  struct stat st {};
  ASSERT_EQ(::stat(unit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*m->Installed(), true);
  EXPECT_EQ(Calls(),
            "show --property=LoadState,ActiveState kelm.service\n"
            "daemon-reload\n"
            "enable kelm.service\n");
}

TEST_F(SystemdManagerSteps, FailedInstallRemovesTheUnit) {
  WriteFile(dir_.Path("fail"), "enable\n");
  Error err = Make()->Install(Text());
  EXPECT_EQ(err.Message(), dir_.Path("systemctl enable kelm.service: no enable today"));
  EXPECT_FALSE(fs::exists(dir_.Path("units/kelm.service")));
  EXPECT_EQ(Calls(), "daemon-reload\nenable kelm.service\ndaemon-reload\n");
}

TEST_F(SystemdManagerSteps, RefusesAProgramPathSystemdCannotRun) {
  ServiceText text = Text();
  text.program = "/opt/it's/kelm";
  EXPECT_EQ(Make()->Install(text).Message(),
            "cannot install /opt/it's/kelm as a systemd service: its path holds a quote, a "
            "backslash or a control character");
  EXPECT_FALSE(fs::exists(dir_.Path("units/kelm.service")));
}

// A unit that had failed leaves no failed entry behind; one that had not
// is not reset (systemd refuses that for a unit it has unloaded).
TEST_F(SystemdManagerSteps, UninstallResetsAFailedUnit) {
  for (const char* state : {"failed", "inactive"}) {
    SCOPED_TRACE(state);
    auto m = Make();
    ASSERT_FALSE(m->Install(Text()));
    States({std::string("LoadState=loaded ActiveState=") + state});
    fs::remove(dir_.Path("calls"));
    ASSERT_FALSE(m->Uninstall());
    EXPECT_FALSE(fs::exists(dir_.Path("units/kelm.service")));
    std::string reset = state == std::string("failed") ? "reset-failed kelm.service\n" : "";
    EXPECT_EQ(Calls(),
              "disable kelm.service\nshow --property=LoadState,ActiveState kelm.service\n" + reset +
                  "daemon-reload\n");
  }
}

TEST_F(SystemdManagerSteps, StopWaitsForTheUnitToGoInactive) {
  States({"LoadState=loaded ActiveState=deactivating", "LoadState=loaded ActiveState=deactivating",
          "LoadState=loaded ActiveState=inactive"});
  EXPECT_FALSE(Make()->Stop());
  EXPECT_EQ(Calls(),
            "stop --no-block kelm.service\n"
            "show --property=LoadState,ActiveState kelm.service\n"
            "show --property=LoadState,ActiveState kelm.service\n"
            "show --property=LoadState,ActiveState kelm.service\n");
}

TEST_F(SystemdManagerSteps, StopNotDoneInTimeFails) {
  States({"LoadState=loaded ActiveState=deactivating"});
  EXPECT_EQ(Make(1s)->Stop().Message(), "service Kelm did not stop within 1s");
}

}  // namespace
}  // namespace kelm::service::detail
