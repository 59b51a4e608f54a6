// Where the service body meets the client's run loop.
#include "client/cmd/detail/close_handler.h"
#include "client/cmd/detail/service_program.h"
#include "client/internal/run_loop.h"

namespace kelm::cli {

Error runClient(const ContextPtr& ctx, const CancelFunc& cancel, const internal::Config& config) {
  SetupCloseHandler(ctx, cancel);
  return internal::RunClient(ctx, config);
}

}  // namespace kelm::cli
