/*
 * Checks the generated scripts in two ways. The bash script is sourced in a real bash and
 * _kelm_complete is run on prepared words. The script of every shell is searched for names that
 * each must carry.
 */
#include "client/cmd/detail/completion.h"

#include <gtest/gtest.h>

#include "cmd/exec.h"
#include "tests/support/temp_dir.h"

namespace kelm::cli {
namespace {

// Completes the command line words (the last one being completed) in a
// real bash with the generated script sourced.
std::string BashComplete(const std::string& script_path, const std::string& words) {
  // COMP_WORDS is set from the words as bash would split them and COMP_CWORD points at the last,
  // so "kelm se" completes "se"; COMPREPLY is printed joined by spaces on one line.
  std::string program = "source " + script_path + " && COMP_WORDS=(" + words +
                        "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _kelm_complete; "
                        "printf '%s\\n' \"${COMPREPLY[*]}\"";
  // --norc and --noprofile keep the user's startup files from defining or changing anything the
  // script uses.
  auto [result, err] = cmd::Exec({"bash", {"--norc", "--noprofile", "-c", program}, "", false});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(result.ExitCode, 0) << result.Stderr;
  return result.Stdout;
}

TEST(Completion, BashCompletesCommandsAndFlags) {
  testsupport::TempDir dir;
  std::string script = dir.Path("kelm.bash");
  testsupport::WriteFile(script, CompletionScript("bash"));
  // A real file gives compgen -f something to find, so the prefix .../config- completes to
  // .../config-a.json.
  testsupport::WriteFile(dir.Path("config-a.json"), "{}");

  struct Case {
    std::string words;
    std::string want;
  } cases[] = {
      {"kelm ''", "up init service version help completion"},
      {"kelm se", "service"},
      {"kelm service r", "run restart"},
      {"kelm --config x service ''", "run start stop restart status install uninstall"},
      {"kelm service run ''", ""},
      {"kelm completion ''", "bash fish powershell zsh"},
      {"kelm help s", "service"},
      {"kelm init --se", "--server --setup-key --setup-key-file"},
      {"kelm init --setup-key-file " + dir.Path("config-"), dir.Path("config-a.json")},
      {"kelm --log-level d", "debug"},
      {"kelm init --config " + dir.Path("config-"), dir.Path("config-a.json")},
      {"kelm --server service ''", "up init service version help completion"},
      {"kelm bogus ''", "up init service version help completion"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BashComplete(script, c.words), c.want) << c.words;
  }
}

TEST(Completion, EveryShellHasAScriptNamingEveryCommand) {
  for (const auto& shell : CompletionShells()) {
    std::string s = CompletionScript(shell);
    for (const char* word :
         {"uninstall", "version", "--preshared-key", "--log-level", "powershell"}) {
      EXPECT_NE(s.find(word), std::string::npos) << shell << " lacks " << word;
    }
  }
}

}  // namespace
}  // namespace kelm::cli
