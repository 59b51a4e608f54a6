// run: starts the console program for one call of the page and hands back
// what the page reads of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelm::desktop {

// Runs program with the arguments as a list, each one argument as it is
// (never through a shell), with no visible window, standard output captured
// and standard error on the null device, and waits for its end. Standard
// input is the null device, or a pipe that carries input when that is given
// (how a secret reaches the program without standing in its arguments).
// Gives the whole standard output when the program ends with status 0;
// otherwise "exit status N" for a status N, or the text of the failure to
// start the program, which names its path. Run as root, it runs only a
// program that root alone can change, and otherwise gives the refusal's
// text (cmd/trusted_program.h).
std::string run(const std::string& program, const std::vector<std::string>& args,
                const std::optional<std::string>& input = std::nullopt);

}  // namespace kelm::desktop
