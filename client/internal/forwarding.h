// IPv4 forwarding for a member that routes for networks behind it, put
// back as the engine found it when the engine stops.
#pragma once

#include <optional>

#include "util/error.h"
#include "util/result.h"

namespace kelm::internal {

// The system's IPv4 forwarding switch, in the calling thread's network
// namespace. Setting it fails only when the command cannot be started;
// what the command reports is not looked at.
Result<bool> ipForwardingEnabled();
Error setIPForwarding(bool on);

// Forwarding for one engine run. Not thread-safe: the engine calls it
// under its lock.
class IPForwarding {
 public:
  // Reads the switch, then turns forwarding on. A switch that cannot be
  // read, or a command that cannot be started, is an error (logged here).
  Error Enable();
  // Puts back what Enable found: turns forwarding off again when it was
  // off. Nothing when Enable has not turned it on; once.
  void Restore();

 private:
  // What Enable found, once it has turned forwarding on.
  std::optional<bool> before_;
};

}  // namespace kelm::internal
