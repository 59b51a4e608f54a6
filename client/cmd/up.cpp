// The foreground run: the client with its log on standard error until
// interrupted.
#include "client/cmd/detail/close_handler.h"
#include "client/cmd/detail/handlers.h"
#include "client/cmd/detail/key_args.h"
#include "client/internal/config.h"
#include "client/internal/run_loop.h"
#include "client/internal/status.h"
#include "util/core_dumps.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::cli {

Error upCmd(const Flags& flags) {
  // First of all, before any key is read: an abort must not write the
  // keys to disk.
  if (Error err = util::DisableCoreDumps()) log::Warnf("%v", err);
  if (Error err = log::InitLog(flags.LogLevel, "console")) {
    return util::Errorf("failed initializing log %v", err);
  }
  ContextPtr state = internal::CtxInitState(Background());
  auto args = ConfigArguments(flags);
  if (!args) return args.error();
  auto config = internal::GetConfig(args->server_host, flags.ConfigPath, args->pre_shared_key);
  if (!config) return util::Errorf("get config file: %v", config.error());
  auto [ctx, cancel] = WithCancel(state);
  SetupCloseHandler(ctx, cancel);
  return internal::RunClient(ctx, std::move(*config));
}

}  // namespace kelm::cli
