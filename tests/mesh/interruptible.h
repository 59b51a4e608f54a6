// Programs that build a mesh (the demo, the benchmarks) and must remove
// it again also when they are stopped with Ctrl+C.
#pragma once

#include <atomic>
#include <functional>

namespace kelm::testmesh {

// Runs command on a thread of its own while the calling thread, which must
// be the main thread before it starts any other, takes SIGINT and SIGTERM:
// each sets *interrupted, for the command to stop at its next step and
// remove what it made. (A Ctrl+C in the terminal reaches the children as
// well; they end by themselves and are reaped.) Gives the command's result.
int RunInterruptible(const std::function<int()>& command, std::atomic<bool>* interrupted);

}  // namespace kelm::testmesh
