// The connection to one remote peer over ICE.
//
// One Open is one attempt: a new ICE agent, an offer, the remote offer
// (answered) or answer, candidates both ways, ICE as the dialling or the
// accepting side (the side whose own key text sorts higher dials), the
// WireGuard peer pointed at the selected path, and then a wait until a
// close request or until ICE reports the path failed. Every attempt ends
// with an error and a clean-up. The dialling end sets the WireGuard peer
// with its keep-alive, which starts the first handshake; the other end sets
// it without and adds the keep-alive early in that wait (keepalive.h), so
// that the two ends never start handshakes that cross.
//
// An attempt is a chain of steps, not a thread: each step runs on the
// connection's pool (a util::SerialQueue on a util::TaskPool, so one step
// at a time, in order) and ends by arming what the next one waits for: a
// hand-off with its time-out on the process's timer queue, ICE's
// connecting (ice::Agent::Connect), the end of the attempt's context, the
// next look at the device for the keep-alive. Between two steps an
// attempt holds no thread. ICE's connecting is one of those waits too, not
// a blocking Dial or Accept on a thread of the pool: it lasts until ICE
// connects or fails (seconds, its failed time-out when the peer is silent),
// and a few slow ones would otherwise hold the pool's threads and with
// them every other connection's steps.
//
// Locks (the annotations below are checked by clang): mu guards the agent,
// the proxy and the connection context of the attempt, and the status is
// written under it (an atomic, readable without it); it is held for whole
// steps (agent making, offer, answer, proxy start, clean-up, close, adding
// a remote candidate), never while an attempt waits, gathers or connects.
// hand_mu_ guards only the hand-offs and comes after mu; config_mu_
// guards the settings and the signalling callbacks and comes after mu.
// The ICE callbacks take none: they read the disconnect notifier through
// an atomic pointer. The queues' and the pool's own locks come after all
// of them. Lock order across packages: engine lock, mu, then the tunnel
// interface's lock.
//
// Threads: none of its own. The attempt's steps and the candidate tasks
// (one queue of remote candidates, each added under mu; one of local
// candidates, each sent to the remote peer; both capped, so that a flood
// is dropped) run on the pool given at making (NewConn: the process's
// ConnTasks()); the timers on the process's timer queue; the ICE agent's
// work on the process's ICE thread. The connection stops its queues when
// it goes; an attempt holds a share of the connection until it has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/peer/error.h"
#include "client/internal/peer/path.h"
#include "client/internal/peer/status.h"
#include "client/internal/proxy/proxy.h"
#include "ice/agent.h"
#include "util/context.h"
#include "util/mutex.h"
#include "util/serial_queue.h"
#include "util/task_pool.h"
#include "util/thread_annotations.h"

namespace kelm::peer {

struct IceCredentials {
  std::string UFrag;
  std::string Pwd;
};

struct OfferAnswer {
  peer::IceCredentials IceCredentials;
  // 0 when the sender sent none.
  int WgListenPort = 0;
  std::string Version;
};

struct ConnConfig {
  // The remote peer's public key text; names the connection everywhere.
  std::string Key;
  std::string LocalKey;
  std::vector<ice::URL> StunTurn;
  // Prefixes of interface names that the agent must not use.
  std::vector<std::string> InterfaceBlackList;
  // How long an attempt waits for the remote offer or answer.
  std::chrono::milliseconds Timeout{0};
  proxy::Config ProxyConfig;
  int LocalWgPort = 0;
};

// The interface filter of the ICE agent: false for a name that begins with
// one of the prefixes, or that a WireGuard device bears.
std::function<bool(const std::string&)> interfaceFilter(std::vector<std::string> blackList);

// The threads of every connection's attempts and candidate tasks, and of
// the engine's workers: 16, started together by the first task (in the
// network namespace of its poster), stopped and joined at program exit.
// Their tasks block only for bounded calls: a signal send (at most 2 s), a
// device or agent call, a short lock.
util::TaskPool& ConnTasks();

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Use NewConn: an attempt holds a share of the connection.
  Conn(ConnConfig config, util::TaskPool& tasks);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetSignalOffer(std::function<Error(const OfferAnswer&)> handler) KELM_EXCLUDES(config_mu_);
  void SetSignalAnswer(std::function<Error(const OfferAnswer&)> handler) KELM_EXCLUDES(config_mu_);
  void SetSignalCandidate(std::function<Error(const ice::Candidate&)> handler)
      KELM_EXCLUDES(config_mu_);

  ConnConfig GetConf() const KELM_EXCLUDES(config_mu_);
  void UpdateConf(ConnConfig config) KELM_EXCLUDES(config_mu_);

  // One attempt, without waiting: done gets what the attempt ends with
  // (always an error), once, after its clean-up, on the connection's pool.
  // One attempt at a time.
  void Open(std::function<void(Error)> done);
  // One attempt, waited for; always an error. Not from a task of the
  // connection's pool.
  Error Open();
  // Success when a waiting attempt took the request, else
  // ConnectionAlreadyClosedError.
  Error Close() KELM_EXCLUDES(mu, hand_mu_);
  // For an owner that has let go of the connection: like a close request
  // that is never refused and stays. An attempt that gathers ends as
  // closed at its next wait, one that connects ICE at once, and so does
  // every later attempt.
  void Abandon() KELM_EXCLUDES(hand_mu_);
  // True when a waiting attempt took it.
  bool OnRemoteOffer(const OfferAnswer& offer) KELM_EXCLUDES(hand_mu_);
  bool OnRemoteAnswer(const OfferAnswer& answer) KELM_EXCLUDES(hand_mu_);
  // Queues the candidate for the current agent; dropped when the queue is
  // full.
  void OnRemoteCandidate(const ice::Candidate& candidate);

  ConnStatus Status() const { return status.load(); }

 private:
  enum class Kind { Offer, Answer };
  // What an attempt waits for.
  enum class Waiting { None, OfferOrAnswer, Final };
  // What ended a wait.
  enum class Got { Offer, Answer, Close, Timeout, ContextEnded };
  // What one attempt carries from step to step; its steps run one at a
  // time, so it needs no lock.
  struct Attempt;
  using AttemptPtr = std::shared_ptr<Attempt>;

  // The steps of an attempt, in the order they come.
  void begin(const AttemptPtr& at) KELM_EXCLUDES(mu, hand_mu_);
  void confirmed(const AttemptPtr& at, Got got) KELM_EXCLUDES(mu, hand_mu_);
  void connectIce(const AttemptPtr& at) KELM_EXCLUDES(mu, hand_mu_);
  void connected(const AttemptPtr& at, Result<std::shared_ptr<ice::Conn>> iceConn)
      KELM_EXCLUDES(mu, hand_mu_);
  void chooseWay(const AttemptPtr& at) KELM_EXCLUDES(mu, hand_mu_);
  void awaitEnd(const AttemptPtr& at) KELM_EXCLUDES(mu, hand_mu_);
  void keepAlive(const AttemptPtr& at) KELM_EXCLUDES(mu, hand_mu_);
  // Every way out: ends the attempt's context, cleans up, tells the caller.
  void finish(const AttemptPtr& at, Error err) KELM_EXCLUDES(mu, hand_mu_);

  // The hand-off waits. arm starts one: the first hand-off of its kind
  // (an offer or answer, a close request, the end of the attempt's
  // context) or its deadline runs then with what came, as a step. A close
  // request is taken by either kind; one that came before, through
  // Abandon, ends it at once.
  void arm(Waiting what, std::optional<Clock::time_point> deadline, std::function<void(Got)> then)
      KELM_EXCLUDES(hand_mu_);
  // Ends the armed wait with got: the step to push once hand_mu_ is let go.
  std::function<void()> takeLocked(Got got) KELM_REQUIRES(hand_mu_);
  // Runs fn as the attempt's next step.
  void step(std::function<void()> fn);
  // The offer and answer twins: one of each.
  bool onRemote(Kind kind, const OfferAnswer& offerAnswer) KELM_EXCLUDES(hand_mu_);
  void setSignal(Kind kind, std::function<Error(const OfferAnswer&)> handler)
      KELM_EXCLUDES(config_mu_);

  Error reCreateAgent() KELM_EXCLUDES(mu);
  Error sendOfferAnswer(Kind kind) KELM_EXCLUDES(mu);
  // dialled: whether this end dialled ICE; the other end sets the
  // WireGuard peer without its keep-alive.
  Error startProxy(const std::shared_ptr<ice::Conn>& remoteConn, int remoteWgPort, bool dialled)
      KELM_EXCLUDES(mu);
  Error cleanup() KELM_EXCLUDES(mu);
  bool isAbandoned() KELM_EXCLUDES(hand_mu_);
  void onICECandidate(const std::optional<ice::Candidate>& candidate);
  void onICEConnectionStateChange(ice::ConnectionState state);
  void onICESelectedCandidatePair(const ice::Candidate& local, const ice::Candidate& remote);
  void setStatus(ConnStatus s) { status.store(s); }

  // Read without a lock by every task; the same as config.Key.
  const std::string key_;

  mutable util::Mutex config_mu_;
  ConnConfig config KELM_GUARDED_BY(config_mu_);
  std::function<Error(const ice::Candidate&)> signalCandidate KELM_GUARDED_BY(config_mu_);
  std::function<Error(const OfferAnswer&)> signalOffer KELM_GUARDED_BY(config_mu_);
  std::function<Error(const OfferAnswer&)> signalAnswer KELM_GUARDED_BY(config_mu_);

  // The hand-offs: an offer, an answer or a close request is taken only
  // while an attempt waits for it; any other is refused at once.
  util::Mutex hand_mu_;
  Waiting waiting_ KELM_GUARDED_BY(hand_mu_) = Waiting::None;
  std::optional<OfferAnswer> remoteOffer_ KELM_GUARDED_BY(hand_mu_);
  std::optional<OfferAnswer> remoteAnswer_ KELM_GUARDED_BY(hand_mu_);
  bool closeRequested_ KELM_GUARDED_BY(hand_mu_) = false;
  bool abandoned_ KELM_GUARDED_BY(hand_mu_) = false;
  // The armed wait's next step, the timer of its deadline (0: none) and
  // the count of waits armed so far, which tells a timer of an earlier
  // wait that it came too late.
  std::function<void(Got)> then_ KELM_GUARDED_BY(hand_mu_);
  uint64_t timer_ KELM_GUARDED_BY(hand_mu_) = 0;
  uint64_t waits_ KELM_GUARDED_BY(hand_mu_) = 0;

  // The attempt's steps and the candidate queues, on the pool; the
  // destructor stops them before any member goes. A dropping flag is set
  // from the first candidate that a full queue drops (the one that is
  // logged) until the queue has drained to half.
  util::SerialQueue steps_;
  util::SerialQueue remoteCandidates_;
  util::SerialQueue localCandidates_;
  std::atomic<bool> droppingRemote_{false};
  std::atomic<bool> droppingLocal_{false};

  util::Mutex mu;
  ContextPtr ctx KELM_GUARDED_BY(mu);
  // The end of ctx; read by the ICE callbacks without mu.
  std::atomic<std::shared_ptr<CancelFunc>> notifyDisconnected;
  std::shared_ptr<ice::Agent> agent KELM_GUARDED_BY(mu);
  std::atomic<ConnStatus> status{StatusDisconnected};
  std::shared_ptr<proxy::Proxy> proxy KELM_GUARDED_BY(mu);
};

// A connection whose attempts run on tasks (ConnTasks() unless given).
std::shared_ptr<Conn> NewConn(ConnConfig config);
std::shared_ptr<Conn> NewConn(ConnConfig config, util::TaskPool& tasks);

}  // namespace kelm::peer
