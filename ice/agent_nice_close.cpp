// The agent over libnice (detail/agent_nice.h): Close, and the release of the
// TURN allocations that outlives the agent.

#include "ice/detail/agent_nice.h"

#include "util/log.h"
#include "util/mutex.h"

namespace kelm::ice::detail {
namespace {

// How long Close waits for the TURN servers to release the allocations.
constexpr auto kReleaseTimeout = std::chrono::seconds(3);

// The end of libnice's release of an agent's server allocations.
struct Release {
  glib::GPtr<NiceAgent> agent;
  guint stream = 0;
  std::shared_ptr<MainLoop> loop;
  util::Mutex mu;
  util::CondVar cv;
  bool done KELM_GUARDED_BY(mu) = false;
};

// A share of a release that travels as the user data of libnice's and
// GLib's callbacks.
using ReleaseHold = std::shared_ptr<Release>;

void DropReleaseHold(gpointer q) { delete static_cast<ReleaseHold*>(q); }

gboolean FinishRelease(gpointer q) {
  Release& r = **static_cast<ReleaseHold*>(q);
  // Removing the stream closes its sockets.
  nice_agent_remove_stream(r.agent.get(), r.stream);
  r.agent.reset();
  {
    util::MutexLock g(r.mu);
    r.done = true;
  }
  r.cv.NotifyAll();
  // The last share of the ICE thread may go here: MainLoop takes care of a
  // loop dropped from its own thread.
  r.loop.reset();
  return G_SOURCE_REMOVE;
}

}  // namespace

void NiceIceAgent::DetachOnLoop(glib::SourcePtr checking_timer) {
  detached_ = true;
  receiver_ = nullptr;
  burst_source_.reset();
  checking_timer.reset();
  if (agent_) {
    // libnice goes on reading the sockets (the servers' answers to the
    // release come that way; a paused socket that stays readable would
    // keep the loop busy), into a callback that knows nothing of this
    // object.
    nice_agent_attach_recv(
        agent_.get(), stream_, kComponent, loop_->context(),
        [](NiceAgent*, guint, guint, guint, gchar*, gpointer) {}, nullptr);
    g_signal_handlers_disconnect_by_data(agent_.get(), this);
  }
}

Error NiceIceAgent::Close() {
  util::MutexLock l(api_mu_);
  if (closed_) return {};
  closed_ = true;
  io_closed_.store(true, std::memory_order_release);

  {
    util::MutexLock d(dispatch_mu_);
    {
      util::MutexLock s(state_mu_);
      state_ = ConnectionState::Closed;
    }
    FinishConnect();
    if (on_state_) on_state_(ConnectionState::Closed);
    handlers_off_ = true;
  }
  connect_wake_.Release();
  // An agent that never gathered nor connected has nothing on the loop.
  if (loop_) CloseOnLoop();
  {
    util::MutexLock d(dispatch_mu_);
    on_candidate_ = nullptr;
    on_state_ = nullptr;
    on_pair_ = nullptr;
  }
  return {};
}

void NiceIceAgent::CloseOnLoop() {
  std::shared_ptr<Release> release;
  if (agent_ && stream_ != 0) {
    release = std::make_shared<Release>();
    release->agent.reset(static_cast<NiceAgent*>(g_object_ref(agent_.get())));
    release->stream = stream_;
    release->loop = loop_;
  }
  glib::SourcePtr timer = std::move(checking_timer_);
  loop_->Run([&] {
    DetachOnLoop(std::move(timer));
    if (!release) return;
    // Let libnice give back its TURN allocations on the ICE thread. The
    // callback owns a share of the release, whatever became of this agent:
    // the share is handed to libnice, which passes it to the callback once,
    // and from there to the finishing pass, whose source drops it.
    auto hold = std::make_unique<ReleaseHold>(release);
    nice_agent_close_async(
        release->agent.get(),
        [](GObject*, GAsyncResult*, gpointer q) {
          // Finished on a pass of its own, outside libnice's call.
          g_main_context_invoke_full(g_main_context_get_thread_default(), G_PRIORITY_DEFAULT,
                                     FinishRelease, q, DropReleaseHold);
        },
        hold.release());
  });
  // On the ICE thread itself (the agent's last owner was a callback) the
  // release cannot finish while this waits.
  if (release && !loop_->InLoopThread()) {
    auto deadline = std::chrono::steady_clock::now() + kReleaseTimeout;
    util::MutexLock g(release->mu);
    while (!release->done &&
           release->cv.WaitUntil(release->mu, deadline) == std::cv_status::no_timeout) {
    }
    if (!release->done) {
      log::Debugf("ICE: the agent's server allocations were not released in time");
    }
  }
}

}  // namespace kelm::ice::detail
