#include "client/internal/forwarding.h"

#include "util/log.h"

namespace kelm::internal {

Error IPForwarding::Enable() {
  // Read first: a member that was a router before kelm ran stays one
  // after it.
  auto before = ipForwardingEnabled();
  if (!before) {
    log::Errorf("failed reading IPv4 forwarding: %s", before.error());
    return before.error();
  }
  if (Error err = setIPForwarding(true)) {
    log::Errorf("failed configuring IPEnableRouter: %s", err);
    return err;
  }
  before_ = *before;
  return {};
}

void IPForwarding::Restore() {
  if (!before_) return;
  bool before = *before_;
  before_.reset();
  if (before) return;
  if (Error err = setIPForwarding(false)) log::Errorf("failed restoring IPv4 forwarding: %s", err);
}

}  // namespace kelm::internal
