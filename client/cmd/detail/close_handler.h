// The interrupt and terminate signals as the end of the client's context.
#pragma once

#include "util/context.h"

namespace kelm::cli {

// Subscribes to SIGINT and SIGTERM and starts a watcher that, at the first
// signal or at the end of ctx, logs "shutdown signal received" and calls
// cancel. The subscription stays for the rest of the program, so later
// signals are absorbed. Returns at once.
//
// The watchers belong to the program: one that still waits when the
// program ends is stopped (without a line and without cancelling) and
// joined then.
void SetupCloseHandler(const ContextPtr& ctx, const CancelFunc& cancel);

}  // namespace kelm::cli
