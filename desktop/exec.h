// run: starts the console program for one call of the page and hands back
// what the page reads of it.
#pragma once

#include <string>
#include <vector>

namespace kelm::desktop {

// Runs program with the arguments as a list, each one argument as it is
// (never through a shell), with no visible window, standard output captured
// and standard input and error on the null device, and waits for its end.
// Gives the whole standard output when the program ends with status 0;
// otherwise "exit status N" for a status N, or the text of the failure to
// start the program, which names its path. Run as root, it runs only a
// program that root alone can change, and otherwise gives the refusal's
// text (cmd/trusted_program.h).
std::string run(const std::string& program, const std::vector<std::string>& args);

}  // namespace kelm::desktop
