// Where the service body meets the client's run loop.
#include "client/cmd/service_program.h"

namespace kelm::cmd {

// TODO(run loop): becomes `SetupCloseHandler(ctx, cancel); return
// internal::RunClient(ctx, config);` once the close handler and the run
// loop are built. Until then the service runs without a client.
Error runClient(const ContextPtr&, const CancelFunc&, const internal::Config&) {
  return NewError("the client's run loop is not built into this program yet");
}

}  // namespace kelm::cmd
