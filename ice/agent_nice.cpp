// The agent over libnice.
//
// Threads: each agent runs a GLib main loop on a thread of its own (timers,
// connectivity checks, consent freshness), started by NewAgent and quit and
// joined by Close. libnice reads its sockets only while somebody is inside
// a blocking receive call, so from the start of gathering a pump thread of
// the agent receives (STUN answers and checks are handled inside that call;
// a datagram that reaches it is dropped, there is no reader yet). The first
// Read of the connection stops and joins the pump and from then on reads in
// the reader's own thread: the datagram path has no queue, no allocation
// and no lock of ours, only two atomic counters.
//
// Locks: api_mu_ serialises the calls that change the agent (gathering,
// dialling, candidates, close); state_mu_ guards the connection state and
// the selected pair and is what Dial waits on; dispatch_mu_ makes handlers
// run one at a time and lets Close wait for a running one. Order: api_mu_,
// then dispatch_mu_, then state_mu_. Signal trampolines never take api_mu_,
// since libnice may emit signals inside a call made under it.

#include <gio/gio.h>
#include <netdb.h>
#include <nice/agent.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "ice/agent.h"
#include "ice/local_addrs.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::ice {

const Error ErrClosed = NewError("the ICE agent is closed");

namespace {

const Error ErrWrite = NewError("failed writing to the ICE connection");
const Error ErrRead = NewError("failed reading from the ICE connection");
constexpr guint kComponent = 1;
// How long Close lets libnice release TURN allocations.
constexpr auto kReleaseTimeout = std::chrono::seconds(3);

std::string RandomIceChars(size_t n) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, 'A');
  for (auto& c : out) c = kChars[randombytes_uniform(sizeof kChars - 1)];
  return out;
}

std::string AddressText(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

Candidate FromNice(const NiceCandidate& n) {
  Candidate c;
  c.Foundation = n.foundation;
  c.Component = static_cast<uint16_t>(n.component_id);
  c.Transport = "udp";
  c.Priority = n.priority;
  c.Address = AddressText(n.addr);
  c.Port = static_cast<uint16_t>(nice_address_get_port(&n.addr));
  switch (n.type) {
    case NICE_CANDIDATE_TYPE_HOST: c.Type = CandidateType::Host; break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: c.Type = CandidateType::ServerReflexive; break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: c.Type = CandidateType::PeerReflexive; break;
    case NICE_CANDIDATE_TYPE_RELAYED: c.Type = CandidateType::Relay; break;
  }
  if (c.Type != CandidateType::Host && nice_address_is_valid(&n.base_addr)) {
    c.RelatedAddress = AddressText(n.base_addr);
    c.RelatedPort = static_cast<uint16_t>(nice_address_get_port(&n.base_addr));
  }
  return c;
}

bool SetIPv4(NiceAddress* out, const std::string& text, uint16_t port) {
  auto ip = util::IPAddr::Parse(text);
  if (!ip || !ip->Is4()) return false;
  nice_address_init(out);
  if (!nice_address_set_from_string(out, ip->String().c_str())) return false;
  nice_address_set_port(out, port);
  return true;
}

// The first IPv4 address of a host name or literal.
std::optional<std::string> ResolveIPv4(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  auto addr = util::UDPAddr::FromSockaddr(res->ai_addr);
  freeaddrinfo(res);
  if (!addr) return std::nullopt;
  return addr->ip.String();
}

bool Wants(const AgentConfig& config, CandidateType type) {
  for (auto t : config.CandidateTypes) {
    if (t == type) return true;
  }
  return false;
}

class NiceIceAgent;

class NiceConn : public Conn {
 public:
  explicit NiceConn(std::shared_ptr<NiceIceAgent> agent) : agent_(std::move(agent)) {}
  Result<size_t> Read(uint8_t* buf, size_t len) override;
  Result<size_t> Write(const uint8_t* data, size_t len) override;
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override;
  Error Close() override;

 private:
  std::shared_ptr<NiceIceAgent> agent_;
};

class NiceIceAgent : public Agent, public std::enable_shared_from_this<NiceIceAgent> {
 public:
  explicit NiceIceAgent(AgentConfig config) : config_(std::move(config)) {}
  ~NiceIceAgent() override { Close(); }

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

  // The connection's side.
  Result<size_t> Recv(uint8_t* buf, size_t len);
  Result<size_t> Send(const uint8_t* data, size_t len);
  Addr SelectedAddr(bool local) const;

 private:
  Result<std::shared_ptr<Conn>> Connect(const ContextPtr& ctx, bool controlling,
                                        const std::string& ufrag, const std::string& pwd);
  Error StartGatheringLocked();
  Error SetRemoteLocked(const Candidate& candidate);
  void ConfigureServersLocked();
  void StartPumpLocked();
  // Receives until cancel is cancelled, dropping what arrives.
  void Pump(GCancellable* cancel);
  // Stops the pump; the length of the last datagram that it received,
  // copied into buf (0 for none).
  size_t TakeOverReading(uint8_t* buf, size_t len);
  void StartCheckingTimerLocked();
  void Progress() {
    last_progress_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Signal and timer trampolines.
  static void OnNiceCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  static void OnNiceGatheringDone(NiceAgent*, guint stream, gpointer self);
  static void OnNiceState(NiceAgent*, guint stream, guint component, guint state, gpointer self);
  static void OnNicePair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                         NiceCandidate* remote, gpointer self);
  static gboolean OnCheckingTick(gpointer self);

  void SetState(ConnectionState state);
  void DispatchState(ConnectionState state);

  const AgentConfig config_;
  std::string ufrag_;
  std::string pwd_;

  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread loop_thread_;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  GCancellable* read_cancel_ = nullptr;
  GCancellable* pump_cancel_ = nullptr;

  std::mutex api_mu_;
  bool closed_ = false;
  bool gather_requested_ = false;
  bool gathering_ = false;
  bool connecting_ = false;
  bool has_local_addresses_ = false;
  std::vector<Candidate> pending_remote_;
  GSource* checking_timer_ = nullptr;
  std::thread pump_;
  // The pump's buffer, and the length of the last datagram it received.
  std::vector<uint8_t> pump_buf_;
  size_t pump_last_ = 0;

  // The datagram path.
  std::atomic<bool> io_closed_{false};
  std::atomic<bool> reader_taken_{false};
  std::atomic<int> in_flight_{0};
  std::atomic<int64_t> last_progress_ns_{0};

  std::mutex dispatch_mu_;
  std::atomic<bool> handlers_off_{false};
  std::function<void(const std::optional<Candidate>&)> on_candidate_;
  std::function<void(ConnectionState)> on_state_;
  std::function<void(const Candidate&, const Candidate&)> on_pair_;

  mutable std::mutex state_mu_;
  std::condition_variable state_cv_;
  ConnectionState state_ = ConnectionState::New;
  bool was_connected_ = false;
  std::optional<CandidatePair> selected_;

  // The release of server allocations in Close.
  std::mutex release_mu_;
  std::condition_variable release_cv_;
  bool released_ = false;
};

Error NiceIceAgent::Init() {
  ufrag_ = RandomIceChars(16);
  pwd_ = RandomIceChars(32);
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  read_cancel_ = g_cancellable_new();
  pump_cancel_ = g_cancellable_new();
  agent_ = nice_agent_new_full(
      ctx_, NICE_COMPATIBILITY_RFC5245,
      static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                   NICE_AGENT_OPTION_CONSENT_FRESHNESS));
  if (!agent_) return NewError("failed creating the ICE agent");
  g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, nullptr);
  stream_ = nice_agent_add_stream(agent_, 1);
  if (stream_ == 0) return NewError("failed creating the ICE stream");
  if (!nice_agent_set_local_credentials(agent_, stream_, ufrag_.c_str(), pwd_.c_str())) {
    return NewError("failed setting the local ICE credentials");
  }
  g_signal_connect_data(agent_, "new-candidate-full", reinterpret_cast<GCallback>(OnNiceCandidate), this, nullptr, GConnectFlags{});
  g_signal_connect_data(agent_, "candidate-gathering-done", reinterpret_cast<GCallback>(OnNiceGatheringDone), this, nullptr, GConnectFlags{});
  g_signal_connect_data(agent_, "component-state-changed", reinterpret_cast<GCallback>(OnNiceState), this, nullptr, GConnectFlags{});
  g_signal_connect_data(agent_, "new-selected-pair-full", reinterpret_cast<GCallback>(OnNicePair), this, nullptr, GConnectFlags{});
  loop_thread_ = std::thread([this] {
    // libnice finishes asynchronous work in the thread's default context.
    g_main_context_push_thread_default(ctx_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  return {};
}

Error NiceIceAgent::GatherCandidates() {
  std::lock_guard l(api_mu_);
  if (closed_) return ErrClosed;
  if (gather_requested_) return NewError("candidate gathering has already started");

  // Host addresses are the base of every other candidate; with relay
  // candidates alone they only stay unannounced.
  if (!Wants(config_, CandidateType::Host) && !Wants(config_, CandidateType::ServerReflexive)) {
    g_object_set(agent_, "force-relay", TRUE, nullptr);
  }
  {
    auto addrs = LocalIPv4Addresses();
    if (!addrs) return addrs.error();
    std::vector<std::pair<std::string, bool>> seen;
    for (const auto& a : *addrs) {
      bool allowed = true;
      auto it = std::find_if(seen.begin(), seen.end(),
                             [&](const auto& s) { return s.first == a.Interface; });
      if (it != seen.end()) {
        allowed = it->second;
      } else {
        allowed = !config_.InterfaceFilter || config_.InterfaceFilter(a.Interface);
        seen.emplace_back(a.Interface, allowed);
      }
      if (!allowed) continue;
      NiceAddress na;
      if (!SetIPv4(&na, a.IP.String(), 0)) continue;
      if (nice_agent_add_local_address(agent_, &na)) has_local_addresses_ = true;
    }
  }
  ConfigureServersLocked();
  gather_requested_ = true;
  // Gathering itself waits for Dial or Accept: the role must be set before
  // the remote peer learns a candidate and starts checking.
  if (connecting_) return StartGatheringLocked();
  return {};
}

void NiceIceAgent::ConfigureServersLocked() {
  bool stun_set = false;
  int relays = 0;
  for (const auto& url : config_.Urls) {
    if (url.Scheme == SchemeType::STUN && !stun_set &&
        Wants(config_, CandidateType::ServerReflexive)) {
      auto ip = ResolveIPv4(url.Host);
      if (!ip) {
        log::Debugf("ICE: STUN server %s does not resolve to an IPv4 address", url.String());
        continue;
      }
      g_object_set(agent_, "stun-server", ip->c_str(), "stun-server-port",
                   static_cast<guint>(url.Port), nullptr);
      stun_set = true;
      continue;
    }
    if (!url.IsTURN() || !Wants(config_, CandidateType::Relay)) continue;
    if (url.Username.empty() || url.Password.empty() || relays >= NICE_CANDIDATE_MAX_TURN_SERVERS) {
      continue;
    }
    NiceRelayType type;
    if (url.Scheme == SchemeType::TURN) {
      type = url.Proto == ProtoType::TCP ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP;
    } else if (url.Proto == ProtoType::TCP) {
      type = NICE_RELAY_TYPE_TURN_TLS;
    } else {
      log::Debugf("ICE: TURN over DTLS is not supported, skipping %s", url.String());
      continue;
    }
    auto ip = ResolveIPv4(url.Host);
    if (!ip) {
      log::Debugf("ICE: TURN server %s does not resolve to an IPv4 address", url.String());
      continue;
    }
    if (nice_agent_set_relay_info(agent_, stream_, kComponent, ip->c_str(), url.Port,
                                  url.Username.c_str(), url.Password.c_str(), type)) {
      ++relays;
    }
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
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    return NewError("failed gathering ICE candidates");
  }
  StartPumpLocked();
  return {};
}

void NiceIceAgent::StartPumpLocked() {
  if (reader_taken_) return;
  pump_buf_.resize(65536);
  pump_ = std::thread([this] { Pump(pump_cancel_); });
}

void NiceIceAgent::Pump(GCancellable* cancel) {
  while (!g_cancellable_is_cancelled(cancel)) {
    GInputVector v{pump_buf_.data(), pump_buf_.size()};
    NiceInputMessage m{&v, 1, nullptr, 0};
    GError* err = nullptr;
    gint n = nice_agent_recv_messages(agent_, stream_, kComponent, &m, 1, cancel, &err);
    // The last datagram before the reader takes over is handed to it:
    // that is the one a peer's first handshake tends to be.
    // A receive that is cancelled just as a datagram arrives reports the
    // cancellation with the datagram in the buffer.
    if (n == 1 || m.length > 0) pump_last_ = m.length;
    if (n < 0) {
      if (err && !g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        log::Debugf("ICE: receiving stopped: %s", err->message);
      }
      g_clear_error(&err);
      return;
    }
  }
}

size_t NiceIceAgent::TakeOverReading(uint8_t* buf, size_t len) {
  std::lock_guard l(api_mu_);
  if (reader_taken_) return 0;
  size_t n = 0;
  if (!closed_) {
    g_cancellable_cancel(pump_cancel_);
    if (pump_.joinable()) pump_.join();
    n = std::min(pump_last_, len);
    if (n > 0) std::memcpy(buf, pump_buf_.data(), n);
  }
  reader_taken_.store(true, std::memory_order_release);
  return n;
}

Result<size_t> NiceIceAgent::Recv(uint8_t* buf, size_t len) {
  if (!reader_taken_.load(std::memory_order_acquire)) {
    if (size_t n = TakeOverReading(buf, len)) return n;
  }
  in_flight_.fetch_add(1);
  if (io_closed_.load()) {
    in_flight_.fetch_sub(1);
    return ErrClosed;
  }
  GInputVector v{buf, len};
  NiceInputMessage m{&v, 1, nullptr, 0};
  GError* err = nullptr;
  gint n = nice_agent_recv_messages(agent_, stream_, kComponent, &m, 1, read_cancel_, &err);
  in_flight_.fetch_sub(1);
  if (n == 1) return m.length;
  g_clear_error(&err);
  return io_closed_.load() ? ErrClosed : ErrRead;
}

Result<size_t> NiceIceAgent::Send(const uint8_t* data, size_t len) {
  in_flight_.fetch_add(1);
  if (io_closed_.load()) {
    in_flight_.fetch_sub(1);
    return ErrClosed;
  }
  gint n = nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(len),
                           reinterpret_cast<const gchar*>(data));
  in_flight_.fetch_sub(1);
  if (n < 0) return ErrWrite;
  return static_cast<size_t>(n);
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
    g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str())) {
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
  checking_timer_ = g_timeout_source_new(500);
  g_source_set_callback(checking_timer_, OnCheckingTick, this, nullptr);
  g_source_attach(checking_timer_, ctx_);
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
  if (c.Transport != "udp") return util::Errorf("unsupported ICE transport %s", c.Transport);
  if (c.Component != kComponent) return util::Errorf("unsupported ICE component %d", c.Component);
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  switch (c.Type) {
    case CandidateType::Host: type = NICE_CANDIDATE_TYPE_HOST; break;
    case CandidateType::ServerReflexive: type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE; break;
    case CandidateType::PeerReflexive: type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE; break;
    case CandidateType::Relay: type = NICE_CANDIDATE_TYPE_RELAYED; break;
  }
  NiceCandidate* n = nice_candidate_new(type);
  n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  n->stream_id = stream_;
  n->component_id = kComponent;
  n->priority = c.Priority;
  g_strlcpy(n->foundation, c.Foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  if (!SetIPv4(&n->addr, c.Address, c.Port)) {
    nice_candidate_free(n);
    return util::Errorf("ICE candidate address %s is not an IPv4 address", c.Address);
  }
  if (!c.RelatedAddress.empty()) SetIPv4(&n->base_addr, c.RelatedAddress, c.RelatedPort);
  GSList list{n, nullptr};
  int added = nice_agent_set_remote_candidates(agent_, stream_, kComponent, &list);
  nice_candidate_free(n);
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

Error NiceIceAgent::Close() {
  std::lock_guard l(api_mu_);
  if (closed_) return {};
  closed_ = true;

  // Readers and writers leave libnice before anything is released.
  io_closed_.store(true);
  if (read_cancel_) g_cancellable_cancel(read_cancel_);
  if (pump_cancel_) g_cancellable_cancel(pump_cancel_);
  if (pump_.joinable()) pump_.join();
  while (in_flight_.load() != 0) std::this_thread::yield();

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

  if (checking_timer_) {
    g_source_destroy(checking_timer_);
    g_source_unref(checking_timer_);
    checking_timer_ = nullptr;
  }

  if (agent_ && loop_thread_.joinable()) {
    // Let libnice give back its TURN allocations, on the loop thread, for a
    // short while (it takes about 2 s when there are any). Once the loop
    // has stopped the callback can no longer run, so `this` outlives every
    // use of it.
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<NiceIceAgent*>(p);
          nice_agent_close_async(
              self->agent_,
              [](GObject*, GAsyncResult*, gpointer q) {
                auto* me = static_cast<NiceIceAgent*>(q);
                {
                  std::lock_guard g(me->release_mu_);
                  me->released_ = true;
                }
                me->release_cv_.notify_all();
              },
              self);
          return G_SOURCE_REMOVE;
        },
        this);
    {
      std::unique_lock g(release_mu_);
      if (!release_cv_.wait_for(g, kReleaseTimeout, [&] { return released_; })) {
        log::Debugf("ICE: the agent's server allocations were not released in time");
      }
    }
  }

  if (agent_) g_signal_handlers_disconnect_by_data(agent_, this);
  if (loop_) g_main_loop_quit(loop_);
  if (loop_thread_.joinable()) loop_thread_.join();
  if (agent_) g_object_unref(agent_);
  agent_ = nullptr;
  if (loop_) g_main_loop_unref(loop_);
  if (ctx_) g_main_context_unref(ctx_);
  if (read_cancel_) g_object_unref(read_cancel_);
  if (pump_cancel_) g_object_unref(pump_cancel_);
  loop_ = nullptr;
  ctx_ = nullptr;
  read_cancel_ = pump_cancel_ = nullptr;
  {
    std::lock_guard d(dispatch_mu_);
    on_candidate_ = nullptr;
    on_state_ = nullptr;
    on_pair_ = nullptr;
  }
  return {};
}

Result<size_t> NiceConn::Read(uint8_t* buf, size_t len) { return agent_->Recv(buf, len); }
Result<size_t> NiceConn::Write(const uint8_t* data, size_t len) { return agent_->Send(data, len); }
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
    agent->Close();
    return err;
  }
  return std::shared_ptr<Agent>(agent);
}

}  // namespace kelm::ice
