/*
 * Turns SIGINT and SIGTERM into one call of cancel. SetupCloseHandler subscribes to both signals
 * and hands the subscription to a process-wide Watchers, whose Add starts a thread that waits on
 * it under a context derived from ctx, then logs and cancels. The std::list keeps each Watcher in
 * place while its thread holds the subscription. At program end the destructor stops and joins
 * every thread.
 */
#include "client/cmd/detail/close_handler.h"

#include <atomic>
#include <csignal>
#include <list>
#include <memory>
#include <thread>

#include "util/log.h"
#include "util/mutex.h"
#include "util/signal.h"
#include "util/thread_annotations.h"

namespace kelm::cli {
namespace {

class Watchers {
 public:
  static Watchers& Instance() {
    static Watchers watchers;
    return watchers;
  }

  void Add(std::unique_ptr<util::SignalSubscription> sub, const ContextPtr& ctx,
           const CancelFunc& cancel) KELM_EXCLUDES(mu_) {
    util::MutexLock lock(mu_);
    Watcher& w = list_.emplace_back();
    w.sub = std::move(sub);
    auto [waitCtx, stop] = WithCancel(ctx);
    w.stop = stop;
    w.thread = std::thread([this, sub = w.sub.get(), waitCtx = waitCtx, cancel] {
      sub->Wait(waitCtx);
      // Set before the destructor's stop(), so a wait ended that way neither logs nor cancels.
      if (closing_) return;
      log::Infof("shutdown signal received");
      cancel();
    });
  }

  ~Watchers() {
    closing_ = true;
    for (auto& w : list_) {
      w.stop();
      w.thread.join();
    }
  }

 private:
  Watchers() = default;

  struct Watcher {
    std::unique_ptr<util::SignalSubscription> sub;
    CancelFunc stop;
    std::thread thread;
  };
  util::Mutex mu_;
  std::atomic<bool> closing_{false};
  std::list<Watcher> list_ KELM_GUARDED_BY(mu_);
};

}  // namespace

void SetupCloseHandler(const ContextPtr& ctx, const CancelFunc& cancel) {
  auto sub = util::SignalSubscription::Subscribe({SIGINT, SIGTERM});
  if (!sub) {
    log::Errorf("failed subscribing to the shutdown signals: %v", sub.error());
    return;
  }
  Watchers::Instance().Add(std::move(*sub), ctx, cancel);
}

}  // namespace kelm::cli
