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
// Locks (the annotations below are checked by clang): mu guards the agent,
// the proxy and the connection context of the attempt, and the status is
// written under it (an atomic, readable without it); it is held for whole
// steps (agent making, offer, answer, proxy start, clean-up, close, adding
// a remote candidate), never while Open waits, gathers or connects.
// hand_mu_ guards only the hand-offs and comes after mu; config_mu_
// guards the settings and the signalling callbacks and comes after mu.
// The ICE callbacks take none: they read the disconnect notifier through
// an atomic pointer. Lock order across packages: engine lock, mu, then
// the tunnel interface's lock.
//
// Threads: the caller of Open (the engine's worker); one queue of remote
// candidates (each added under mu) and one of local candidates (each sent
// to the remote peer), each served in order by at most one worker thread
// at a time and capped, so that a flood of candidates is dropped instead of
// costing a thread each (the queues are stopped and joined by the
// connection when it goes); the ICE agent's own threads (stopped and joined
// by the agent's close in the clean-up).
#pragma once

#include <atomic>
#include <chrono>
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

class Conn {
 public:
  explicit Conn(ConnConfig config);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void SetSignalOffer(std::function<Error(const OfferAnswer&)> handler) KELM_EXCLUDES(config_mu_);
  void SetSignalAnswer(std::function<Error(const OfferAnswer&)> handler) KELM_EXCLUDES(config_mu_);
  void SetSignalCandidate(std::function<Error(const ice::Candidate&)> handler)
      KELM_EXCLUDES(config_mu_);

  ConnConfig GetConf() const KELM_EXCLUDES(config_mu_);
  void UpdateConf(ConnConfig config) KELM_EXCLUDES(config_mu_);

  // One attempt; always an error.
  Error Open();
  // Success when a waiting Open took the request, else
  // ConnectionAlreadyClosedError.
  Error Close() KELM_EXCLUDES(mu, hand_mu_);
  // For an owner that has let go of the connection: like a close request
  // that is never refused and stays. An Open that gathers ends as closed
  // at its next wait, one that connects ICE at once, and so does every
  // later Open.
  void Abandon() KELM_EXCLUDES(hand_mu_);
  // True when a waiting Open took it.
  bool OnRemoteOffer(const OfferAnswer& offer) KELM_EXCLUDES(hand_mu_);
  bool OnRemoteAnswer(const OfferAnswer& answer) KELM_EXCLUDES(hand_mu_);
  // Queues the candidate for the current agent; dropped when the queue is
  // full.
  void OnRemoteCandidate(const ice::Candidate& candidate);

  ConnStatus Status() const { return status.load(); }

 private:
  enum class Waiting { None, OfferOrAnswer, Final };
  // What Open took in its first wait.
  enum class Got { Offer, Answer, Close, Timeout };

  Error attempt() KELM_EXCLUDES(mu, hand_mu_);
  Error reCreateAgent() KELM_EXCLUDES(mu);
  Error sendOffer() KELM_EXCLUDES(mu);
  Error sendAnswer() KELM_EXCLUDES(mu);
  // dialled: whether this end dialled ICE; the other end sets the
  // WireGuard peer without its keep-alive.
  Error startProxy(const std::shared_ptr<ice::Conn>& remoteConn, int remoteWgPort, bool dialled)
      KELM_EXCLUDES(mu);
  Error cleanup() KELM_EXCLUDES(mu);
  bool isAbandoned() KELM_EXCLUDES(hand_mu_);
  // Hands a close request to a waiting attempt: whether one waited.
  bool takeCloseLocked() KELM_REQUIRES(hand_mu_);
  // Whether the first wait of an attempt has been handed something.
  bool handedOverLocked() const KELM_REQUIRES(hand_mu_);
  void onICECandidate(const std::optional<ice::Candidate>& candidate);
  void onICEConnectionStateChange(ice::ConnectionState state);
  void onICESelectedCandidatePair(const ice::Candidate& local, const ice::Candidate& remote);
  void setStatus(ConnStatus s) { status.store(s); }
  std::shared_ptr<ice::Agent> currentAgent() KELM_EXCLUDES(mu);

  // Read without a lock by every task; the same as config.Key.
  const std::string key_;

  mutable util::Mutex config_mu_;
  ConnConfig config KELM_GUARDED_BY(config_mu_);
  std::function<Error(const ice::Candidate&)> signalCandidate KELM_GUARDED_BY(config_mu_);
  std::function<Error(const OfferAnswer&)> signalOffer KELM_GUARDED_BY(config_mu_);
  std::function<Error(const OfferAnswer&)> signalAnswer KELM_GUARDED_BY(config_mu_);

  // The hand-offs: an offer, an answer or a close request is taken only
  // while Open waits for it; any other is refused at once.
  util::Mutex hand_mu_;
  util::CondVar hand_cv_;
  Waiting waiting_ KELM_GUARDED_BY(hand_mu_) = Waiting::None;
  std::optional<OfferAnswer> remoteOffer_ KELM_GUARDED_BY(hand_mu_);
  std::optional<OfferAnswer> remoteAnswer_ KELM_GUARDED_BY(hand_mu_);
  bool closeRequested_ KELM_GUARDED_BY(hand_mu_) = false;
  bool abandoned_ KELM_GUARDED_BY(hand_mu_) = false;

  // The candidate queues; the destructor stops them before any member
  // goes. A dropping flag is set from the first candidate that a full
  // queue drops (the one that is logged) until the queue has drained to
  // half.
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

std::shared_ptr<Conn> NewConn(ConnConfig config);

}  // namespace kelm::peer
