// Exec: runs an operating-system command to its end and hands back its exit
// code and trimmed output.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/error.h"

namespace kelm::cmd {

struct ExecCommand {
  std::string Name;
  std::vector<std::string> Args;
  std::string Dir;
  bool HideWindow = false;
};

struct ExecResult {
  std::string Name;
  std::vector<std::string> Args;
  std::string Dir;
  bool HideWindow = false;
  // 0 when the process ran and ended with success, -1 in every other case.
  int32_t ExitCode = -1;
  std::string Stdout;
  std::string Stderr;
};

// Runs the command with standard input on the null device, both output
// streams captured (read while the process runs), and waits for its end.
// Only a failure to start the process is an error; the result then has
// ExitCode -1 and empty output.
std::pair<ExecResult, Error> Exec(const ExecCommand& command);

// Removes leading and trailing white space: ASCII blanks, tabs and line
// breaks and the other Unicode white-space characters.
std::string TrimSpace(const std::string& text);

}  // namespace kelm::cmd
