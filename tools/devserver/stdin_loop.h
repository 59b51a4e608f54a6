// The main loop of the development server: control lines from standard
// input until one of the stop signals arrives.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

namespace kelm::devserver {

// Reads lines from standard input and writes each non-empty answer of
// handle, with a line end, on standard output, until a signal of
// stop_signals (blocked by the caller) arrives. The end of standard input
// ends the control, not the loop.
void RunControlLoop(const sigset_t& stop_signals,
                    const std::function<std::string(const std::string&)>& handle);

}  // namespace kelm::devserver
