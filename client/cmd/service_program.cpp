/*
 * Builds the service description and the service object, and implements program, the body that
 * runs on its own thread. Start launches run on body_. Stop sets stopped_ and copies the cancel
 * function under mu_, calls it, then waits a second. run publishes its cancel function under the
 * same lock and cancels at once if a stop came first.
 */
#include "client/cmd/detail/service_program.h"

#include <chrono>

#include "client/cmd/detail/key_args.h"
#include "client/internal/status.h"
#include "util/log.h"

namespace kelm::cli {

service::Config newSVCConfig() {
  service::Config config;
  config.Name = "Kelm";
  config.DisplayName = "KeLm";
  config.Description = "A mesh network that connects your devices into a single private network.";
  return config;
}

std::unique_ptr<service::Service> newSVC(program& p, const service::Config& config) {
  auto s = service::New(p, config);
  if (!s) log::Fatalf("%v", s.error());
  return std::move(*s);
}

program::~program() {
  if (body_.joinable()) body_.join();
}

Error program::Start(service::Service&) {
  body_ = std::thread([this] {
    run();
    // Set after run returns, whatever the outcome, so that bodyEnded can join without blocking.
    body_ended_ = true;
  });
  return {};
}

Error program::Stop(service::Service&) {
  CancelFunc cancel;
  {
    util::MutexLock lock(mu_);
    stopped_ = true;
    cancel = cancel_;
  }
  if (cancel) cancel();
  // The fixed second gives the client time to act on the cancel before Stop returns.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log::Infof("stopped KeLm service");
  return {};
}

bool program::bodyEnded() {
  if (!body_.joinable()) return true;
  // Joins only a body that has finished, so the caller never blocks here. While the body still
  // runs, the result is false.
  if (!body_ended_) return false;
  body_.join();
  return true;
}

void program::run() {
  if (Error err = log::InitLog(flags_.LogLevel, flags_.LogFile)) {
    log::Errorf("failed initializing log %v", err);
    return;
  }
  ContextPtr state = internal::CtxInitState(Background());
  auto args = ConfigArguments(flags_);
  if (!args) {
    log::Errorf("%v", args.error());
    return;
  }
  auto config = internal::GetConfig(args->server_host, flags_.ConfigPath, args->pre_shared_key);
  if (!config) {
    log::Errorf("get config file: %v", config.error());
    return;
  }
  auto [ctx, cancel] = WithCancel(state);
  bool stopped;
  {
    util::MutexLock lock(mu_);
    cancel_ = cancel;
    stopped = stopped_;
  }
  // A stop that came first found nothing to cancel; the client must not
  // start after it.
  if (stopped) cancel();
  if (Error err = runClient(ctx, cancel, *config)) log::Errorf("failed to run client: %v", err);
}

}  // namespace kelm::cli
