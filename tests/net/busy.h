// Whether a process keeps a core busy while it should wait, told apart from
// work on a loaded machine.
#pragma once

#include <chrono>

namespace kelm::testnet {

// How long the threads of the test process (those that are there now) have
// been running or ready to run, waiting for a core, so far. A thread that
// spins adds the whole of any window to it, however loaded the machine is,
// while a thread that waits adds nothing; CPU time alone tells the two apart
// only on an idle machine. Where the kernel keeps no such count, the
// process's CPU time.
std::chrono::nanoseconds BusyTime();

}  // namespace kelm::testnet
