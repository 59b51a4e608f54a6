// Two ICE agents connected over the loopback interface of the calling
// thread's network namespace, for tests and benchmarks of what runs on an
// ICE connection. Each candidate goes to the other agent on a task of its
// own, as a peer connection hands them over.
#pragma once

#include <memory>

#include "ice/agent.h"
#include "util/error.h"
#include "util/task_group.h"

namespace kelm::ice::testing {

struct LoopbackPair {
  // a dials, b accepts; ca and cb are their connections once Connect has
  // succeeded.
  std::shared_ptr<Agent> a, b;
  std::shared_ptr<Conn> ca, cb;
  util::TaskGroup tasks;

  LoopbackPair() = default;
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;
  // Closes both agents (a second close does nothing) and waits for the
  // candidate tasks.
  ~LoopbackPair();

  // Makes the two agents, gathers on "lo" only and connects them.
  Error Connect();
};

}  // namespace kelm::ice::testing
