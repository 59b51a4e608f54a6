// The entry of the command line: parses the arguments over the command
// tree and runs the chosen command.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace kelm::cli {

// Runs the root command over args (without the program name). A command
// without a handler, -h/--help and help print the help on standard output.
// The error of a handler, or of an argument that the parser refuses, is
// written on standard error as "Error: <text>" and returned.
Error Execute(const std::vector<std::string>& args);

}  // namespace kelm::cli
