// The programs of this build, and running them to their end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/child_process.h"
#include "util/result.h"

namespace kelm::testsupport {

// Paths of the built programs.
std::string KelmBinary();
std::string DevServerBinary();

struct ProgramRun {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = -1;  // exit status; -1 when it did not exit normally
};

// Reads a started program's output to its end and waits for it; a start
// that failed gives its error text as the standard error. With input, the
// program's standard input (a pipe) gets it meanwhile.
ProgramRun RunToEnd(Result<std::unique_ptr<cmd::ChildProcess>> child,
                    const std::optional<std::string>& input = std::nullopt);

// Runs the real kelm with args; env entries (NAME=VALUE) are set on top of
// this process's environment. Its standard input is the null device, or a
// pipe that carries input.
ProgramRun RunKelm(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                   const std::optional<std::string>& input = std::nullopt);

}  // namespace kelm::testsupport
