// The background service: its settings, the service body `program` that
// the service layer starts and stops, and the making of the service object.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "client/cmd/detail/flags.h"
#include "client/internal/config.h"
#include "client/service/service.h"
#include "util/context.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::cli {

// The settings every service subcommand hands to the service layer.
service::Config newSVCConfig();

// The service body. Start runs it on a thread of its own; Stop cancels the
// client and gives it 1 s to wind down.
class program : public service::Program {
 public:
  explicit program(const Flags& flags) : flags_(flags) {}
  program(const program&) = delete;
  program& operator=(const program&) = delete;
  ~program() override;

  Error Start(service::Service& s) override;
  Error Stop(service::Service& s) override;

  // After the service has stopped: true when the body has ended (and is
  // joined), false when it still runs and so has to end with the process.
  bool bodyEnded();

 private:
  void run();

  const Flags& flags_;
  std::thread body_;
  std::atomic<bool> body_ended_{false};
  // Guards cancel_ and stopped_, which cross from the body to Stop.
  util::Mutex mu_;
  CancelFunc cancel_ KELM_GUARDED_BY(mu_);
  bool stopped_ KELM_GUARDED_BY(mu_) = false;
};

// The service object of the settings; a service layer that refuses them is
// fatal.
std::unique_ptr<service::Service> newSVC(program& p, const service::Config& config);

// Runs the client until ctx ends: the close handler and the run loop.
Error runClient(const ContextPtr& ctx, const CancelFunc& cancel, const internal::Config& config);

}  // namespace kelm::cli
