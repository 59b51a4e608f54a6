// The agent over libnice: the class that the agent_nice*.cpp files share,
// private to the ICE package.
//
//   agent_nice.cpp          creation, the gathering plan, gathering, the
//                           local candidates' handler
//   agent_nice_connect.cpp  Dial/Accept, remote candidates, the state and
//                           selected pair, the checking timer
//   agent_nice_io.cpp       the datagram connection: receive and send
//   agent_nice_close.cpp    Close and the release of the TURN allocations
//
// Made lazily: Init only draws the credentials. The libnice agent, its
// stream (whose component holds a descriptor), the receive source and the
// share of the ICE thread come with the first GatherCandidates or Connect
// (MakeLocked), so an agent whose attempt ends before either costs none of
// them.
//
// Threads: none of its own. Every agent runs on the process's one ICE
// thread (detail/main_loop.h): libnice's timers, checks and consent freshness,
// and its sockets, whose datagrams libnice hands to OnNiceRecv there
// (nice_agent_attach_recv). The receiver of the connection is called on
// that thread only, and only that thread touches receiver_ and the
// datagram kept for it, so the receiving path takes no lock of ours; the
// sending path takes none either (libnice's own lock only).
//
// Locks: api_mu_ serialises the calls that change the agent (gathering,
// dialling, candidates, close); dispatch_mu_ makes handlers run one at a
// time and lets Close wait for a running one; state_mu_ guards the
// connection state, the selected pair and Connect's caller, which is
// given its result (FinishConnect) by whatever changes them: the ICE
// thread, Close, or the end of Connect's context. Dial and Accept wait
// for that result. Order: api_mu_, then dispatch_mu_, then state_mu_;
// Connect's caller is called with state_mu_ released (its own locks come
// after these). The fields below say which lock guards them, the
// functions which they need or take, and the order is declared with them
// (clang checks all three). Signal trampolines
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
//
// Handles: every GLib and libnice handle is held by an owner of
// util/glib/owned.h or detail/nice_owned.h.
#pragma once

#include <nice/agent.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ice/agent.h"
#include "ice/detail/main_loop.h"
#include "util/glib/owned.h"
#include "util/mutex.h"
#include "util/netaddr.h"
#include "util/thread_annotations.h"

namespace kelm::ice::detail {

constexpr guint kComponent = 1;
// The largest datagram kept for a receiver that is not there yet: what a
// WireGuard peer sends (the relay carries nothing longer).
constexpr size_t kKeptMax = 1500;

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

class NiceIceAgent : public Agent, public std::enable_shared_from_this<NiceIceAgent> {
 public:
  explicit NiceIceAgent(AgentConfig config) : config_(std::move(config)) {}
  ~NiceIceAgent() override { IgnoreError(Close(), "the agent's close never fails"); }

  Error Init();

  void OnCandidate(std::function<void(const std::optional<Candidate>&)> handler) override
      KELM_EXCLUDES(dispatch_mu_) {
    util::MutexLock l(dispatch_mu_);
    on_candidate_ = std::move(handler);
  }
  void OnConnectionStateChange(std::function<void(ConnectionState)> handler) override
      KELM_EXCLUDES(dispatch_mu_) {
    util::MutexLock l(dispatch_mu_);
    on_state_ = std::move(handler);
  }
  void OnSelectedCandidatePairChange(
      std::function<void(const Candidate&, const Candidate&)> handler) override
      KELM_EXCLUDES(dispatch_mu_) {
    util::MutexLock l(dispatch_mu_);
    on_pair_ = std::move(handler);
  }

  Result<std::pair<std::string, std::string>> GetLocalUserCredentials() override
      KELM_EXCLUDES(api_mu_) {
    util::MutexLock l(api_mu_);
    if (closed_) return ErrClosed;
    return std::pair{ufrag_, pwd_};
  }

  Error GatherCandidates() override KELM_EXCLUDES(api_mu_);
  Result<std::shared_ptr<Conn>> Dial(const ContextPtr& ctx, const std::string& ufrag,
                                     const std::string& pwd) override
      KELM_EXCLUDES(api_mu_, state_mu_) {
    return ConnectAndWait(ctx, true, ufrag, pwd);
  }
  Result<std::shared_ptr<Conn>> Accept(const ContextPtr& ctx, const std::string& ufrag,
                                       const std::string& pwd) override
      KELM_EXCLUDES(api_mu_, state_mu_) {
    return ConnectAndWait(ctx, false, ufrag, pwd);
  }
  void Connect(const ContextPtr& ctx, bool controlling, const std::string& ufrag,
               const std::string& pwd, Connected done) override KELM_EXCLUDES(api_mu_, state_mu_);
  Result<CandidatePair> GetSelectedCandidatePair() override KELM_EXCLUDES(state_mu_) {
    util::MutexLock l(state_mu_);
    if (!selected_) return NewError("no candidate pair has been selected");
    return *selected_;
  }
  Error AddRemoteCandidate(const Candidate& candidate) override KELM_EXCLUDES(api_mu_);
  Error Close() override KELM_EXCLUDES(api_mu_, dispatch_mu_, state_mu_);

  // The connection's side.
  bool IoClosed() const { return io_closed_.load(std::memory_order_acquire); }
  size_t Send(const Datagram* datagrams, size_t n);
  void SetReceiver(Receiver* receiver) KELM_EXCLUDES(dispatch_mu_, state_mu_);
  Addr SelectedAddr(bool local) const KELM_EXCLUDES(state_mu_);

 private:
  // Creation and gathering (agent_nice.cpp). MakeLocked makes the libnice
  // agent once, under api_mu_. The plan fails when the local addresses
  // cannot be listed.
  Error MakeLocked() KELM_REQUIRES(api_mu_);
  Result<GatherPlan> Plan() const;
  void ApplyServersLocked(const GatherPlan& plan) KELM_REQUIRES(api_mu_);
  Error StartGatheringLocked() KELM_REQUIRES(api_mu_) KELM_EXCLUDES(dispatch_mu_);

  // Connecting (agent_nice_connect.cpp).
  Error StartConnectLocked(bool controlling, const std::string& ufrag, const std::string& pwd)
      KELM_REQUIRES(api_mu_) KELM_EXCLUDES(dispatch_mu_);
  Result<std::shared_ptr<Conn>> ConnectAndWait(const ContextPtr& ctx, bool controlling,
                                               const std::string& ufrag, const std::string& pwd)
      KELM_EXCLUDES(api_mu_, state_mu_);
  // Gives Connect's result to its caller once there is one.
  void FinishConnect() KELM_EXCLUDES(state_mu_);
  Error SetRemoteLocked(const Candidate& candidate) KELM_REQUIRES(api_mu_);
  void StartCheckingTimerLocked() KELM_REQUIRES(api_mu_);
  void SetState(ConnectionState state) KELM_EXCLUDES(dispatch_mu_, state_mu_);

  // Receiving (agent_nice_io.cpp): the burst source and libnice's socket
  // callback, set up by Init.
  Error AttachReceive();

  // Closing (agent_nice_close.cpp). On the ICE thread, while Close holds
  // api_mu_: everything that calls back into this object goes, the
  // checking timer (handed over by Close) with it.
  void DetachOnLoop(glib::SourcePtr checking_timer);
  // Under api_mu_: the detaching on the ICE thread and the release of the
  // TURN allocations, waited for a short while.
  void CloseOnLoop() KELM_REQUIRES(api_mu_);

  void Progress() {
    last_progress_ns_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Signal, socket, source and timer trampolines.
  static void OnNiceCandidate(NiceAgent*, NiceCandidate* c, gpointer self);
  static void OnNiceGatheringDone(NiceAgent*, guint stream, gpointer self);
  static void OnNiceState(NiceAgent*, guint stream, guint component, guint state, gpointer self);
  static void OnNicePair(NiceAgent*, guint stream, guint component, NiceCandidate* local,
                         NiceCandidate* remote, gpointer self);
  static void OnNiceRecv(NiceAgent*, guint stream, guint component, guint len, gchar* buf,
                         gpointer self);
  static gboolean OnBurstPrepare(GSource* source, gint* timeout);
  static gboolean OnCheckingTick(gpointer self);

  const AgentConfig config_;
  std::string ufrag_;
  std::string pwd_;

  std::shared_ptr<MainLoop> loop_;
  glib::GPtr<NiceAgent> agent_;
  guint stream_ = 0;

  util::Mutex api_mu_;
  bool closed_ KELM_GUARDED_BY(api_mu_) = false;
  // Whether MakeLocked has run, and what it gave.
  bool made_ KELM_GUARDED_BY(api_mu_) = false;
  Error make_err_ KELM_GUARDED_BY(api_mu_);
  bool gather_called_ KELM_GUARDED_BY(api_mu_) = false;
  // Set once the addresses and servers are in place.
  bool gather_requested_ KELM_GUARDED_BY(api_mu_) = false;
  bool gathering_ KELM_GUARDED_BY(api_mu_) = false;
  bool connecting_ KELM_GUARDED_BY(api_mu_) = false;
  bool has_local_addresses_ KELM_GUARDED_BY(api_mu_) = false;
  std::vector<Candidate> pending_remote_ KELM_GUARDED_BY(api_mu_);
  // The end of Connect's context wakes FinishConnect; released by Close.
  OnDoneRegistration connect_wake_ KELM_GUARDED_BY(api_mu_);
  // Attached under api_mu_; Close hands it to the ICE thread, which
  // destroys it there.
  glib::SourcePtr checking_timer_ KELM_GUARDED_BY(api_mu_);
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

  util::Mutex dispatch_mu_ KELM_ACQUIRED_AFTER(api_mu_);
  bool handlers_off_ KELM_GUARDED_BY(dispatch_mu_) = false;
  std::function<void(const std::optional<Candidate>&)> on_candidate_ KELM_GUARDED_BY(dispatch_mu_);
  std::function<void(ConnectionState)> on_state_ KELM_GUARDED_BY(dispatch_mu_);
  std::function<void(const Candidate&, const Candidate&)> on_pair_ KELM_GUARDED_BY(dispatch_mu_);

  mutable util::Mutex state_mu_ KELM_ACQUIRED_AFTER(dispatch_mu_);
  ConnectionState state_ KELM_GUARDED_BY(state_mu_) = ConnectionState::New;
  bool was_connected_ KELM_GUARDED_BY(state_mu_) = false;
  std::optional<CandidatePair> selected_ KELM_GUARDED_BY(state_mu_);
  // Connect's caller, until it has its result.
  Connected connect_done_ KELM_GUARDED_BY(state_mu_);
  ContextPtr connect_ctx_ KELM_GUARDED_BY(state_mu_);
};

}  // namespace kelm::ice::detail
