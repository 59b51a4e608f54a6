// Shell completion scripts for kelm, made from the command tree and the
// flags: commands complete after the commands that lead to them, flags
// after a dash, paths after --config and --log-file, level names after
// --log-level.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace kelm::cli {

// "bash", "fish", "powershell", "zsh".
const std::vector<std::string>& CompletionShells();

std::string CompletionScript(const std::string& shell);

// Writes the script on standard output.
Error PrintCompletion(const std::string& shell);

}  // namespace kelm::cli
