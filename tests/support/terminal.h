// A process at a terminal of its own, standing for root at the terminal it
// started kelm-ui from.
#pragma once

#include <functional>
#include <string>

#include "util/result.h"

namespace kelm::testsupport {

struct TerminalRun {
  std::string result;  // what the job gave
  std::string typed;   // what reached the terminal's input meanwhile
};

// Runs job in a child of this process that leads a session of its own with a
// fresh pseudo-terminal as its controlling terminal, and holds the
// terminal's descriptor open without O_CLOEXEC, as a shell leaves its
// terminal to what it starts. Call it while this process has one thread
// (at the start of a test): the child is a fork that goes on in C++.
Result<TerminalRun> RunAtTerminal(const std::function<std::string()>& job);

// This build's kelm_tty_probe (tty_probe.cpp).
std::string TtyProbeBinary();

}  // namespace kelm::testsupport
