// The agent over libnice.
//
// Threads: none of its own. Every agent runs on the process's one ICE
// thread (main_loop.h): libnice's timers, checks and consent freshness,
// and its sockets, whose datagrams libnice hands to OnNiceRecv there
// (nice_agent_attach_recv). The receiver of the connection is called on
// that thread only, and only that thread touches receiver_ and the
// datagram kept for it, so the receiving path takes no lock of ours; the
// sending path takes none either (libnice's own lock only).
//
// Locks: api_mu_ serialises the calls that change the agent (gathering,
// dialling, candidates, close); dispatch_mu_ makes handlers run one at a
// time and lets Close wait for a running one; state_mu_ guards the
// connection state and the selected pair and is what Dial waits on.
// Order: api_mu_, then dispatch_mu_, then state_mu_. Signal trampolines
// never take api_mu_, since libnice may emit signals inside a call made
// under it, and no work on the ICE thread waits for api_mu_, so Close may
// wait for that thread while it holds api_mu_. Name lookups and the
// interface filter run before api_mu_ is taken.
//
// Close: on the ICE thread, the receiver, the handlers, the timers and the
// socket callbacks go and libnice's release of the TURN allocations
// starts. The release owns a reference to the libnice agent and a share of
// the ICE thread; when it ends, in time or not, it removes the stream,
// which closes the agent's sockets, and drops both.

#include <nice/agent.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "ice/agent.h"
#include "ice/local_addrs.h"
#include "ice/main_loop.h"
#include "ice/nice_convert.h"
#include "ice/resolve.h"
#include "util/format.h"
#include "util/glib/owned.h"
#include "util/log.h"

namespace kelm::ice {

const Error ErrClosed = NewError("the ICE agent is closed");

namespace {

const Error ErrWrite = NewError("failed writing to the ICE connection");
constexpr guint kComponent = 1;
// How long Close waits for the TURN servers to release the allocations.
constexpr auto kReleaseTimeout = std::chrono::seconds(3);
// Datagrams per call into libnice.
constexpr size_t kSendBatch = 64;
// The largest datagram kept for a receiver that is not there yet: what a
// WireGuard peer sends (the relay carries nothing longer).
constexpr size_t kKeptMax = 1500;

bool Wants(const AgentConfig& config, CandidateType type) {
  return std::find(config.CandidateTypes.begin(), config.CandidateTypes.end(), type) !=
         config.CandidateTypes.end();
}

// What gathering needs that may take long to learn: found before the
// agent's lock is taken.
struct GatherPlan {
  std::vector<util::IPAddr> addresses;
  std::optional<std::pair<std::string, int>> stun;
  struct Relay {
    std::string ip;
    int port;
    std::string user, password;
    NiceRelayType type;
  };
  std::vector<Relay> relays;
};

// The end of libnice's release of an agent's server allocations.
struct Release {
  glib::GPtr<NiceAgent> agent;
  guint stream = 0;
  std::shared_ptr<MainLoop> loop;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

gboolean FinishRelease(gpointer q) {
  std::unique_ptr<std::shared_ptr<Release>> owned(static_cast<std::shared_ptr<Release>*>(q));
  Release& r = **owned;
  // Removing the stream closes its sockets.
  nice_agent_remove_stream(r.agent.get(), r.stream);
  r.agent.reset();
  {
    std::lock_guard g(r.mu);
    r.done = true;
  }
  r.cv.notify_all();
  // The last share of the ICE thread may go here: MainLoop takes care of a
  // loop dropped from its own thread.
  r.loop.reset();
  return G_SOURCE_REMOVE;
}

class NiceIceAgent;

class NiceConn : public Conn {
 public:
  explicit NiceConn(std::shared_ptr<NiceIceAgent> agent) : agent_(std::move(agent)) {}
  Result<size_t> Write(const uint8_t* data, size_t len) override;
  size_t WriteBatch(const Datagram* datagrams, size_t n) override;
  void SetReceiver(Receiver* receiver) override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error Close() override;

 private:
  std::shared_ptr<NiceIceAgent> agent_;
};

// A source whose prepare step, at the start of every loop iteration, ends
// the receiver's burst.
struct BurstSource {
  GSource base;
  NiceIceAgent* self;
};

class NiceIceAgent : public Agent, public std::enable_shared_from_this<NiceIceAgent> {
 public:
  explicit NiceIceAgent(AgentConfig config) : config_(std::move(config)) {}
  ~NiceIceAgent() override { IgnoreError(Close(), "the agent's close never fails"); }

  Error Init();

  void OnCandidate(std::function<void(const std::optional<Candidate>&)> handler) override {
    std::lock_guard l(dispatch_mu_);
    on_candidate_ = std::move(handler);
  }
  void OnConnectionStateChange(std::function<void(ConnectionState)> handler) override {
    std::lock_guard l(dispatch_mu_);
    on_state_ = std::move(handler);
  }
  void OnSelectedCandidatePairChange(
      std::function<void(const Candidate&, const Candidate&)> handler) override {
    std::lock_guard l(dispatch_mu_);
    on_pair_ = std::move(handler);
  }

  Result<std::pair<std::string, std::string>> GetLocalUserCredentials() override {
    std::lock_guard l(api_mu_);
    if (closed_) return ErrClosed;
    return std::pair{ufrag_, pwd_};
  }

  Error GatherCandidates() override;
  Result<std::shared_ptr<Conn>> Dial(const ContextPtr& ctx, const std::string& ufrag,
                                     const std::string& pwd) override {
    return Connect(ctx, true, ufrag, pwd);
  }
  Result<std::shared_ptr<Conn>> Accept(const ContextPtr& ctx, const std::string& ufrag,
                                       const std::string& pwd) override {
    return Connect(ctx, false, ufrag, pwd);
  }
  Result<CandidatePair> GetSelectedCandidatePair() override {
    std::lock_guard l(state_mu_);
    if (!selected_) return NewError("no candidate pair has been selected");
    return *selected_;
  }
  Error AddRemoteCandidate(const Candidate& candidate) override;
  Error Close() override;

  static gboolean OnBurstPrepare(GSource* source, gint* timeout);

  // The connection's side.
  bool IoClosed() const { return io_closed_.load(std::memory_order_acquire); }
  size_t Send(const Datagram* datagrams, size_t n);
  void SetReceiver(Receiver* receiver);
  Addr SelectedAddr(bool local) const;

 private:
  Result<std::shared_ptr<Conn>> Connect(const ContextPtr& ctx, bool controlling,
                                        const std::string& ufrag, const std::string& pwd);
  GatherPlan Plan() const;
  void ApplyServersLocked(const GatherPlan& plan);
  Error StartGatheringLocked();
  Error SetRemoteLocked(const Candidate& candidate);
  void StartCheckingTimerLocked();
  // On the ICE thread: everything that calls back into this object goes.
  void DetachOnLoop();
  void Progress() {
    last_progress_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Signal, socket and timer trampolines.
  static void OnNiceCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  static void OnNiceGatheringDone(NiceAgent*, guint stream, gpointer self);
  static void OnNiceState(NiceAgent*, guint stream, guint component, guint state, gpointer self);
  static void OnNicePair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                         NiceCandidate* remote, gpointer self);
  static void OnNiceRecv(NiceAgent*, guint stream, guint component, guint len, gchar* buf,
                         gpointer self);
  static gboolean OnCheckingTick(gpointer self);

  void SetState(ConnectionState state);

  const AgentConfig config_;
  std::string ufrag_;
  std::string pwd_;

  std::shared_ptr<MainLoop> loop_;
  glib::GPtr<NiceAgent> agent_;
  guint stream_ = 0;

  std::mutex api_mu_;
  bool closed_ = false;
  bool gather_called_ = false;
  // Set once the addresses and servers are in place.
  bool gather_requested_ = false;
  bool gathering_ = false;
  bool connecting_ = false;
  bool has_local_addresses_ = false;
  std::vector<Candidate> pending_remote_;
  glib::SourcePtr checking_timer_;  // attached under api_mu_, destroyed on the ICE thread
  std::atomic<int64_t> last_progress_ns_{0};

  // The ICE thread's alone.
  glib::SourcePtr burst_source_;
  Receiver* receiver_ = nullptr;
  bool burst_pending_ = false;
  bool detached_ = false;
  // The last datagram before a receiver came; made at the first one (an
  // agent on the direct way never receives any).
  std::unique_ptr<std::array<uint8_t, kKeptMax>> kept_;
  size_t kept_len_ = 0;

  // Writers stop at once when the agent closes; libnice refuses the rest.
  std::atomic<bool> io_closed_{false};

  std::mutex dispatch_mu_;
  bool handlers_off_ = false;
  std::function<void(const std::optional<Candidate>&)> on_candidate_;
  std::function<void(ConnectionState)> on_state_;
  std::function<void(const Candidate&, const Candidate&)> on_pair_;

  mutable std::mutex state_mu_;
  std::condition_variable state_cv_;
  ConnectionState state_ = ConnectionState::New;
  bool was_connected_ = false;
  std::optional<CandidatePair> selected_;
};

GSourceFuncs kBurstFuncs = {
    NiceIceAgent::OnBurstPrepare,
    nullptr,
    [](GSource*, GSourceFunc, gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
    nullptr,
    nullptr,
    nullptr,
};

Error NiceIceAgent::Init() {
  ufrag_ = RandomIceChars(16);
  pwd_ = RandomIceChars(32);
  loop_ = MainLoop::Acquire();
  GMainContext* ctx = loop_->context();
  agent_.reset(nice_agent_new_full(
      ctx, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                   NICE_AGENT_OPTION_CONSENT_FRESHNESS)));
  if (!agent_) return NewError("failed creating the ICE agent");
  NiceAgent* a = agent_.get();
  g_object_set(a, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, nullptr);
  stream_ = nice_agent_add_stream(a, 1);
  if (stream_ == 0) return NewError("failed creating the ICE stream");
  if (!nice_agent_set_local_credentials(a, stream_, ufrag_.c_str(), pwd_.c_str())) {
    return NewError("failed setting the local ICE credentials");
  }
  g_signal_connect_data(a, "new-candidate-full", reinterpret_cast<GCallback>(OnNiceCandidate),
                        this, nullptr, GConnectFlags{});
  g_signal_connect_data(a, "candidate-gathering-done",
                        reinterpret_cast<GCallback>(OnNiceGatheringDone), this, nullptr,
                        GConnectFlags{});
  g_signal_connect_data(a, "component-state-changed", reinterpret_cast<GCallback>(OnNiceState),
                        this, nullptr, GConnectFlags{});
  g_signal_connect_data(a, "new-selected-pair-full", reinterpret_cast<GCallback>(OnNicePair),
                        this, nullptr, GConnectFlags{});
  burst_source_.reset(g_source_new(&kBurstFuncs, sizeof(BurstSource)));
  reinterpret_cast<BurstSource*>(burst_source_.get())->self = this;
  g_source_attach(burst_source_.get(), ctx);
  if (!nice_agent_attach_recv(a, stream_, kComponent, ctx, OnNiceRecv, this)) {
    return NewError("failed attaching to the ICE stream");
  }
  return {};
}

GatherPlan NiceIceAgent::Plan() const {
  GatherPlan plan;
  if (auto addrs = LocalIPv4Addresses()) {
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& a : *addrs) {
      if (!config_.IncludeLocalOnlyAddresses && IsLocalOnly(a.IP)) continue;
      auto it = std::find_if(seen.begin(), seen.end(),
                             [&](const auto& s) { return s.first == a.Interface; });
      bool allowed;
      if (it != seen.end()) {
        allowed = it->second;
      } else {
        allowed = !config_.InterfaceFilter || config_.InterfaceFilter(a.Interface);
        seen.emplace_back(a.Interface, allowed);
      }
      if (allowed) plan.addresses.push_back(a.IP);
    }
  } else {
    log::Debugf("ICE: %v", addrs.error());
  }

  for (const auto& url : config_.Urls) {
    if (url.Scheme == SchemeType::STUN && !plan.stun &&
        Wants(config_, CandidateType::ServerReflexive)) {
      auto ip = ResolveIPv4(url.Host);
      if (!ip) {
        log::Debugf("ICE: STUN server %s does not resolve to an IPv4 address", url.String());
        continue;
      }
      plan.stun = std::pair{*ip, url.Port};
      continue;
    }
    if (!url.IsTURN() || !Wants(config_, CandidateType::Relay)) continue;
    if (url.Username.empty() || url.Password.empty() ||
        plan.relays.size() >= NICE_CANDIDATE_MAX_TURN_SERVERS) {
      continue;
    }
    if (url.Scheme != SchemeType::TURN) {
      // libnice has no TLS client: over TCP it would talk plain TCP to a
      // TLS server.
      log::Debugf("ICE: TURN over %s is not supported, skipping %s",
                  url.Proto == ProtoType::TCP ? "TLS" : "DTLS", url.String());
      continue;
    }
    auto ip = ResolveIPv4(url.Host);
    if (!ip) {
      log::Debugf("ICE: TURN server %s does not resolve to an IPv4 address", url.String());
      continue;
    }
    plan.relays.push_back({*ip, url.Port, url.Username, url.Password,
                           url.Proto == ProtoType::TCP ? NICE_RELAY_TYPE_TURN_TCP
                                                       : NICE_RELAY_TYPE_TURN_UDP});
  }
  return plan;
}

Error NiceIceAgent::GatherCandidates() {
  {
    std::lock_guard l(api_mu_);
    if (closed_) return ErrClosed;
    if (gather_called_) return NewError("candidate gathering has already started");
    gather_called_ = true;
  }
  GatherPlan plan = Plan();

  std::lock_guard l(api_mu_);
  if (closed_) return ErrClosed;
  gather_requested_ = true;
  NiceAgent* a = agent_.get();
  // Host addresses are the base of every other candidate; with relay
  // candidates alone they only stay unannounced.
  if (!Wants(config_, CandidateType::Host) && !Wants(config_, CandidateType::ServerReflexive)) {
    g_object_set(a, "force-relay", TRUE, nullptr);
  }
  for (const auto& ip : plan.addresses) {
    NiceAddress na;
    if (!SetIPv4(&na, ip.String(), 0)) continue;
    if (nice_agent_add_local_address(a, &na)) has_local_addresses_ = true;
  }
  ApplyServersLocked(plan);
  // Gathering itself waits for Dial or Accept: the role must be set before
  // the remote peer learns a candidate and starts checking.
  if (connecting_) return StartGatheringLocked();
  return {};
}

void NiceIceAgent::ApplyServersLocked(const GatherPlan& plan) {
  NiceAgent* a = agent_.get();
  if (plan.stun) {
    g_object_set(a, "stun-server", plan.stun->first.c_str(), "stun-server-port",
                 static_cast<guint>(plan.stun->second), nullptr);
  }
  for (const auto& r : plan.relays) {
    nice_agent_set_relay_info(a, stream_, kComponent, r.ip.c_str(), static_cast<guint>(r.port),
                              r.user.c_str(), r.password.c_str(), r.type);
  }
}

Error NiceIceAgent::StartGatheringLocked() {
  if (gathering_) return {};
  gathering_ = true;
  Progress();
  if (!has_local_addresses_) {
    // Without an address of ours libnice would pick every interface itself.
    std::lock_guard d(dispatch_mu_);
    if (!handlers_off_ && on_candidate_) on_candidate_(std::nullopt);
    return {};
  }
  if (!nice_agent_gather_candidates(agent_.get(), stream_)) {
    return NewError("failed gathering ICE candidates");
  }
  return {};
}

void NiceIceAgent::OnNiceRecv(NiceAgent*, guint stream, guint component, guint len, gchar* buf,
                              gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (stream != self->stream_ || component != kComponent || self->detached_) return;
  const auto* data = reinterpret_cast<const uint8_t*>(buf);
  if (self->receiver_) {
    self->receiver_->OnDatagram(data, len);
    self->burst_pending_ = true;
    return;
  }
  // The last datagram before the receiver comes is handed to it: that is
  // the one a peer's first handshake tends to be.
  if (len > kKeptMax) return;
  if (!self->kept_) self->kept_ = std::make_unique<std::array<uint8_t, kKeptMax>>();
  std::memcpy(self->kept_->data(), data, len);
  self->kept_len_ = len;
}

gboolean NiceIceAgent::OnBurstPrepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* self = reinterpret_cast<BurstSource*>(source)->self;
  if (self->burst_pending_ && self->receiver_) {
    self->burst_pending_ = false;
    self->receiver_->OnBurstEnd();
  }
  return FALSE;
}

void NiceIceAgent::SetReceiver(Receiver* receiver) {
  loop_->Run([&] {
    if (detached_) return;
    receiver_ = receiver;
    burst_pending_ = false;
    if (receiver_ && kept_len_ > 0) {
      receiver_->OnDatagram(kept_->data(), kept_len_);
      receiver_->OnBurstEnd();
    }
    kept_len_ = 0;
  });
}

size_t NiceIceAgent::Send(const Datagram* datagrams, size_t n) {
  size_t sent = 0;
  while (sent < n && !io_closed_.load(std::memory_order_acquire)) {
    GOutputVector vecs[kSendBatch];
    NiceOutputMessage msgs[kSendBatch];
    size_t count = std::min(n - sent, kSendBatch);
    for (size_t i = 0; i < count; ++i) {
      vecs[i] = {datagrams[sent + i].data, datagrams[sent + i].len};
      msgs[i] = {&vecs[i], 1};
    }
    GError* err = nullptr;
    gint got = nice_agent_send_messages_nonblocking(agent_.get(), stream_, kComponent, msgs,
                                                    static_cast<guint>(count), nullptr, &err);
    if (got < 0) {
      bool full = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
      g_clear_error(&err);
      // The first datagram could not go: it is lost, the rest are tried,
      // unless the socket is full.
      if (full) break;
      ++sent;
      continue;
    }
    if (got == 0) break;
    sent += static_cast<size_t>(got);
  }
  return sent;
}

Addr NiceIceAgent::SelectedAddr(bool local) const {
  std::lock_guard l(state_mu_);
  if (!selected_) return {"udp", ""};
  const Candidate& c = local ? selected_->Local : selected_->Remote;
  return {"udp", util::Sprintf("%s:%d", c.Address, c.Port)};
}

Result<std::shared_ptr<Conn>> NiceIceAgent::Connect(const ContextPtr& ctx, bool controlling,
                                                    const std::string& ufrag,
                                                    const std::string& pwd) {
  {
    std::lock_guard l(api_mu_);
    if (closed_) return ErrClosed;
    if (connecting_) return NewError("the ICE agent is already connecting");
    connecting_ = true;
    g_object_set(agent_.get(), "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    if (!nice_agent_set_remote_credentials(agent_.get(), stream_, ufrag.c_str(), pwd.c_str())) {
      return NewError("failed setting the remote ICE credentials");
    }
    if (gather_requested_) {
      if (Error err = StartGatheringLocked()) return err;
    }
    for (const auto& c : pending_remote_) {
      if (Error err = SetRemoteLocked(c)) log::Debugf("ICE: remote candidate %s: %v", c.String(), err);
    }
    pending_remote_.clear();
    StartCheckingTimerLocked();
  }

  auto wake = ctx->OnDone([this] {
    { std::lock_guard l(state_mu_); }
    state_cv_.notify_all();
  });
  std::unique_lock l(state_mu_);
  state_cv_.wait(l, [&] {
    return (selected_ && (state_ == ConnectionState::Connected ||
                          state_ == ConnectionState::Completed)) ||
           state_ == ConnectionState::Failed || state_ == ConnectionState::Closed || ctx->Done();
  });
  if (state_ == ConnectionState::Closed) return ErrClosed;
  if (state_ == ConnectionState::Failed) return NewError("the ICE connection failed");
  if (ctx->Done()) return ctx->Err();
  return std::shared_ptr<Conn>(std::make_shared<NiceConn>(shared_from_this()));
}

void NiceIceAgent::StartCheckingTimerLocked() {
  Progress();
  checking_timer_.reset(g_timeout_source_new(500));
  g_source_set_callback(checking_timer_.get(), OnCheckingTick, this, nullptr);
  g_source_attach(checking_timer_.get(), loop_->context());
}

gboolean NiceIceAgent::OnCheckingTick(gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  {
    std::lock_guard l(self->state_mu_);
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

Error NiceIceAgent::AddRemoteCandidate(const Candidate& candidate) {
  std::lock_guard l(api_mu_);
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
  if (auto ip = util::IPAddr::Parse(c.Address);
      ip && IsLocalOnly(*ip) && !config_.IncludeLocalOnlyAddresses) {
    return util::Errorf("ICE candidate address %s is of no use between machines", c.Address);
  }
  auto n = ToNice(c, stream_);
  if (!n) return n.error();
  GSList list{*n, nullptr};
  int added = nice_agent_set_remote_candidates(agent_.get(), stream_, kComponent, &list);
  nice_candidate_free(*n);
  if (added <= 0) return NewError("the ICE agent refused the candidate");
  Progress();
  return {};
}

void NiceIceAgent::OnNiceCandidate(NiceAgent*, NiceCandidate* c, gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (c->stream_id != self->stream_ || c->component_id != kComponent) return;
  self->Progress();
  Candidate candidate = FromNice(*c);
  std::lock_guard d(self->dispatch_mu_);
  if (!self->handlers_off_ && self->on_candidate_) self->on_candidate_(candidate);
}

void NiceIceAgent::OnNiceGatheringDone(NiceAgent*, guint stream, gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (stream != self->stream_) return;
  std::lock_guard d(self->dispatch_mu_);
  if (!self->handlers_off_ && self->on_candidate_) self->on_candidate_(std::nullopt);
}

void NiceIceAgent::OnNiceState(NiceAgent*, guint stream, guint component, guint state, gpointer p) {
  auto* self = static_cast<NiceIceAgent*>(p);
  if (stream != self->stream_ || component != kComponent) return;
  ConnectionState s = ConnectionState::New;
  switch (static_cast<NiceComponentState>(state)) {
    case NICE_COMPONENT_STATE_DISCONNECTED: {
      std::lock_guard l(self->state_mu_);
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
    std::lock_guard l(self->state_mu_);
    self->selected_ = pair;
  }
  self->state_cv_.notify_all();
  std::lock_guard d(self->dispatch_mu_);
  if (!self->handlers_off_ && self->on_pair_) self->on_pair_(pair.Local, pair.Remote);
}

void NiceIceAgent::SetState(ConnectionState s) {
  std::lock_guard d(dispatch_mu_);
  {
    std::lock_guard l(state_mu_);
    // Failed and Closed are final: the connection above ends with them.
    if (state_ == s || state_ == ConnectionState::Failed || state_ == ConnectionState::Closed) {
      return;
    }
    state_ = s;
    if (s == ConnectionState::Connected || s == ConnectionState::Completed) was_connected_ = true;
  }
  state_cv_.notify_all();
  if (!handlers_off_ && on_state_) on_state_(s);
}

void NiceIceAgent::DetachOnLoop() {
  detached_ = true;
  receiver_ = nullptr;
  burst_source_.reset();
  checking_timer_.reset();
  if (agent_) {
    // libnice goes on reading the sockets (the servers' answers to the
    // release come that way; a paused socket that stays readable would
    // keep the loop busy), into a callback that knows nothing of this
    // object.
    nice_agent_attach_recv(agent_.get(), stream_, kComponent, loop_->context(),
                           [](NiceAgent*, guint, guint, guint, gchar*, gpointer) {}, nullptr);
    g_signal_handlers_disconnect_by_data(agent_.get(), this);
  }
}

Error NiceIceAgent::Close() {
  std::lock_guard l(api_mu_);
  if (closed_) return {};
  closed_ = true;
  io_closed_.store(true, std::memory_order_release);

  {
    std::lock_guard d(dispatch_mu_);
    {
      std::lock_guard s(state_mu_);
      state_ = ConnectionState::Closed;
    }
    state_cv_.notify_all();
    if (on_state_ && agent_) on_state_(ConnectionState::Closed);
    handlers_off_ = true;
  }
  if (!loop_) return {};

  std::shared_ptr<Release> release;
  if (agent_ && stream_ != 0) {
    release = std::make_shared<Release>();
    release->agent.reset(static_cast<NiceAgent*>(g_object_ref(agent_.get())));
    release->stream = stream_;
    release->loop = loop_;
  }
  loop_->Run([&] {
    DetachOnLoop();
    if (!release) return;
    // Let libnice give back its TURN allocations on the ICE thread. The
    // callback owns a share of the release, whatever became of this agent.
    nice_agent_close_async(
        release->agent.get(),
        [](GObject*, GAsyncResult*, gpointer q) {
          // Finished on a pass of its own, outside libnice's call.
          g_main_context_invoke_full(
              g_main_context_get_thread_default(), G_PRIORITY_DEFAULT, FinishRelease, q,
              nullptr);
        },
        new std::shared_ptr<Release>(release));
  });
  // On the ICE thread itself (the agent's last owner was a callback) the
  // release cannot finish while this waits.
  if (release && !loop_->InLoopThread()) {
    std::unique_lock g(release->mu);
    if (!release->cv.wait_for(g, kReleaseTimeout, [&] { return release->done; })) {
      log::Debugf("ICE: the agent's server allocations were not released in time");
    }
  }
  {
    std::lock_guard d(dispatch_mu_);
    on_candidate_ = nullptr;
    on_state_ = nullptr;
    on_pair_ = nullptr;
  }
  return {};
}

Result<size_t> NiceConn::Write(const uint8_t* data, size_t len) {
  if (agent_->IoClosed()) return ErrClosed;
  Datagram d{data, len};
  if (agent_->Send(&d, 1) == 1) return len;
  return ErrWrite;
}
size_t NiceConn::WriteBatch(const Datagram* datagrams, size_t n) {
  return agent_->Send(datagrams, n);
}
void NiceConn::SetReceiver(Receiver* receiver) { agent_->SetReceiver(receiver); }
Addr NiceConn::LocalAddr() const { return agent_->SelectedAddr(true); }
Addr NiceConn::RemoteAddr() const { return agent_->SelectedAddr(false); }
Error NiceConn::Close() { return agent_->Close(); }

}  // namespace

std::string ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState::New: return "New";
    case ConnectionState::Checking: return "Checking";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Completed: return "Completed";
    case ConnectionState::Failed: return "Failed";
    case ConnectionState::Disconnected: return "Disconnected";
    case ConnectionState::Closed: return "Closed";
  }
  return "Invalid";
}

Result<std::shared_ptr<Agent>> NewAgent(AgentConfig config) {
  if (sodium_init() < 0) return NewError("failed initialising the random source");
  auto agent = std::make_shared<NiceIceAgent>(std::move(config));
  if (Error err = agent->Init()) {
    IgnoreError(agent->Close(), "the agent's close never fails");
    return err;
  }
  return std::shared_ptr<Agent>(agent);
}

}  // namespace kelm::ice
