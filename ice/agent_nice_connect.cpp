// The agent over libnice (detail/agent_nice.h): Dial and Accept, the remote
// candidates, the connection state and the selected pair, and the timer
// that reports a check without progress as Failed.

#include "ice/detail/agent_nice.h"

#include <future>

#include "ice/detail/nice_convert.h"
#include "util/format.h"
#include "util/log.h"
#include "util/mutex.h"

namespace kelm::ice::detail {

// Caller holds api_mu_. The role is set before the remote credentials, gathering and any remote
// candidate, so no check runs with the wrong role. connecting_ is set before the steps that can
// fail, so after a failure here a later connect is refused.
Error NiceIceAgent::StartConnectLocked(bool controlling, const std::string& ufrag,
                                       const std::string& pwd) {
  if (closed_) return ErrClosed;
  if (connecting_) return NewError("the ICE agent is already connecting");
  if (Error err = MakeLocked()) return err;
  connecting_ = true;
  g_object_set(agent_.get(), "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  if (!nice_agent_set_remote_credentials(agent_.get(), stream_, ufrag.c_str(), pwd.c_str())) {
    return NewError("failed setting the remote ICE credentials");
  }
  if (gather_requested_) {
    if (Error err = StartGatheringLocked()) return err;
  }
  // Queued candidates that libnice refuses are logged and dropped, not returned. The queue is
  // emptied either way.
  for (const auto& c : pending_remote_) {
    if (Error err = SetRemoteLocked(c))
      log::Debugf("ICE: remote candidate %s: %v", c.String(), err);
  }
  pending_remote_.clear();
  StartCheckingTimerLocked();
  return {};
}

// done runs once. A refused call answers inside this call, still under api_mu_. An accepted one
// stores done and ctx under state_mu_, and ctx ending calls FinishConnect from that thread. The
// last FinishConnect runs after api_mu_ is released and answers at once if the outcome is already
// settled.
void NiceIceAgent::Connect(const ContextPtr& ctx, bool controlling, const std::string& ufrag,
                           const std::string& pwd, Connected done) {
  {
    util::MutexLock l(api_mu_);
    if (Error err = StartConnectLocked(controlling, ufrag, pwd)) {
      // The first Connect keeps its caller; a refused one is answered now.
      done(err);
      return;
    }
    {
      util::MutexLock s(state_mu_);
      connect_done_ = std::move(done);
      connect_ctx_ = ctx;
    }
    // Close releases it under api_mu_, which its callback never takes.
    connect_wake_ = ctx->OnDone([this] { FinishConnect(); });
  }
  FinishConnect();
}

// Several threads may call this: the ICE thread, ctx's thread, Close and Connect. Taking done out
// and clearing it under state_mu_ lets only one of them call it, and the call happens outside that
// lock.
void NiceIceAgent::FinishConnect() {
  enum class End { Closed, Failed, ContextEnded, PairSelected };
  End end;
  Connected done;
  Error ctxErr;
  {
    util::MutexLock l(state_mu_);
    if (!connect_done_) return;
    // The order sets priority: Closed, then Failed, then ctx ended, then a selected pair. A pair
    // selected while still Checking waits for Connected or Completed.
    if (state_ == ConnectionState::Closed) {
      end = End::Closed;
    } else if (state_ == ConnectionState::Failed) {
      end = End::Failed;
    } else if (connect_ctx_->Done()) {
      end = End::ContextEnded;
      ctxErr = connect_ctx_->Err();
    } else if (selected_ &&
               (state_ == ConnectionState::Connected || state_ == ConnectionState::Completed)) {
      end = End::PairSelected;
    } else {
      return;
    }
    done = std::move(connect_done_);
    connect_done_ = nullptr;
    connect_ctx_.reset();
  }
  switch (end) {
    case End::Closed: done(ErrClosed); return;
    case End::Failed: done(NewError("the ICE connection failed")); return;
    case End::ContextEnded: done(ctxErr); return;
    case End::PairSelected:
      // The connection holds a shared reference to the agent, so the agent lives as long as any
      // connection does.
      done(std::shared_ptr<Conn>(std::make_shared<NiceConn>(shared_from_this())));
      return;
  }
}

// Blocks the calling thread on the future until Connect's callback sets it.
Result<std::shared_ptr<Conn>> NiceIceAgent::ConnectAndWait(const ContextPtr& ctx, bool controlling,
                                                           const std::string& ufrag,
                                                           const std::string& pwd) {
  // Shared with the callback, which may still be inside set_value when the
  // wait below has returned.
  auto result = std::make_shared<std::promise<Result<std::shared_ptr<Conn>>>>();
  auto connected = result->get_future();
  Connect(ctx, controlling, ufrag, pwd,
          [result](Result<std::shared_ptr<Conn>> r) { result->set_value(std::move(r)); });
  return connected.get();
}

// Ticks every 500 ms on the ICE loop's context. Progress first, so the idle time counts from the
// start of checking.
void NiceIceAgent::StartCheckingTimerLocked() {
  Progress();
  checking_timer_.reset(g_timeout_source_new(500));
  g_source_set_callback(checking_timer_.get(), OnCheckingTick, this, nullptr);
  MainLoop::HandOver(this);
  g_source_attach(checking_timer_.get(), loop_->context());
}

// Stops for good once the agent has ever connected, failed or closed. Otherwise it compares the
// time since the last progress with FailedTimeout. With 6000 ms and a last progress at 10.0 s, a
// tick at 16.0 s gives idle 6.0 s, not below the timeout, so Failed follows. Because of the tick
// spacing, Failed comes 6.0 to 6.5 s after the last progress.
gboolean NiceIceAgent::OnCheckingTick(gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  MainLoop::TakeOver(self);
  {
    util::MutexLock l(self->state_mu_);
    if (self->was_connected_ || self->state_ == ConnectionState::Failed ||
        self->state_ == ConnectionState::Closed) {
      return G_SOURCE_REMOVE;
    }
  }
  auto idle = Clock::now().time_since_epoch() -
              Clock::duration(self->last_progress_ns_.load(std::memory_order_relaxed));
  if (idle < self->config_.FailedTimeout) return G_SOURCE_CONTINUE;
  self->SetState(ConnectionState::Failed);
  return G_SOURCE_REMOVE;
}

// Before a connect, candidates are only queued, up to NICE_AGENT_MAX_REMOTE_CANDIDATES; the next
// one is refused. StartConnectLocked hands the queue to libnice.
Error NiceIceAgent::AddRemoteCandidate(const Candidate& candidate) {
  util::MutexLock l(api_mu_);
  if (closed_) return ErrClosed;
  if (!connecting_) {
    if (pending_remote_.size() >= NICE_AGENT_MAX_REMOTE_CANDIDATES) {
      return NewError("too many remote ICE candidates");
    }
    pending_remote_.push_back(candidate);
    return {};
  }
  return SetRemoteLocked(candidate);
}

Error NiceIceAgent::SetRemoteLocked(const Candidate& c) {
  // An address that does not parse as an IP is not rejected here. ToNice decides on it.
  if (auto ip = util::IPAddr::Parse(c.Address);
      ip && IsLocalOnly(*ip) && !config_.IncludeLocalOnlyAddresses) {
    return util::Errorf("ICE candidate address %s is of no use between machines", c.Address);
  }
  auto n = ToNice(c, stream_);
  if (!n) return n.error();
  // libnice copies the candidates of the list; the list lives on the stack.
  GSList list{n->get(), nullptr};
  // A one-element GSList built on the stack. A result of zero or less means libnice took nothing.
  // An accepted candidate counts as progress.
  int added = nice_agent_set_remote_candidates(agent_.get(), stream_, kComponent, &list);
  if (added <= 0) return NewError("the ICE agent refused the candidate");
  Progress();
  return {};
}

void NiceIceAgent::OnNiceState(NiceAgent*, guint stream, guint component, guint state, gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (stream != self->stream_ || component != kComponent) return;
  ConnectionState s = ConnectionState::New;
  switch (static_cast<NiceComponentState>(state)) {
    case NICE_COMPONENT_STATE_DISCONNECTED: {
      util::MutexLock l(self->state_mu_);
      // Disconnected before any connection is still reported as New. After one, it is reported as
      // Disconnected.
      s = self->was_connected_ ? ConnectionState::Disconnected : ConnectionState::New;
      break;
    }
    case NICE_COMPONENT_STATE_GATHERING: s = ConnectionState::New; break;
    case NICE_COMPONENT_STATE_CONNECTING: s = ConnectionState::Checking; break;
    case NICE_COMPONENT_STATE_CONNECTED: s = ConnectionState::Connected; break;
    case NICE_COMPONENT_STATE_READY: s = ConnectionState::Completed; break;
    case NICE_COMPONENT_STATE_FAILED: s = ConnectionState::Failed; break;
    default: return;
  }
  self->SetState(s);
}

void NiceIceAgent::OnNicePair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                              NiceCandidate* remote, gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (stream != self->stream_ || component != kComponent) return;
  CandidatePair pair{FromNice(*local), FromNice(*remote)};
  {
    util::MutexLock l(self->state_mu_);
    // The pair is stored before FinishConnect, so a connect waiting only for the pair completes
    // here if the state is already Connected.
    self->selected_ = pair;
  }
  self->FinishConnect();
  util::MutexLock d(self->dispatch_mu_);
  if (!self->handlers_off_ && self->on_pair_) self->on_pair_(pair.Local, pair.Remote);
}

// Locks dispatch_mu_ then state_mu_, the same order as Close. The state handler runs under
// dispatch_mu_, one call at a time, and so does the connect's done through FinishConnect. A
// repeated state is dropped.
void NiceIceAgent::SetState(ConnectionState s) {
  util::MutexLock d(dispatch_mu_);
  {
    util::MutexLock l(state_mu_);
    // Failed and Closed are final: the connection above ends with them.
    if (state_ == s || state_ == ConnectionState::Failed || state_ == ConnectionState::Closed) {
      return;
    }
    state_ = s;
    if (s == ConnectionState::Connected || s == ConnectionState::Completed) was_connected_ = true;
  }
  FinishConnect();
  if (!handlers_off_ && on_state_) on_state_(s);
}

}  // namespace kelm::ice::detail
