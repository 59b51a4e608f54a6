#include "client/internal/peer/conn.h"

#include <future>

#include "client/internal/peer/keepalive.h"
#include "client/internal/proxy/noproxy.h"
#include "client/internal/proxy/wireguard_proxy.h"
#include "iface/wgctrl.h"
#include "util/format.h"
#include "util/log.h"
#include "util/netaddr.h"
#include "util/timer_queue.h"
#include "util/version.h"

namespace kelm::peer {
namespace {

constexpr int kDefaultWgPort = 55555;
constexpr auto kFailedTimeout = std::chrono::seconds(6);
// How long the end that did not dial waits for the first handshake before
// it adds the keep-alive itself. In about half of the connections the
// dialling end's first initiation arrives before this end has set its peer
// and is dropped; this end's keep-alive then starts the handshake, so the
// deadline is what those connections wait. The two ends set their peers
// within milliseconds of each other far more often than a second apart,
// so a second later crossing initiations are rare.
constexpr auto kHandshakeDeadline = std::chrono::seconds(1);

// Candidates that may wait in each of a connection's queues. A peer sends
// a few dozen in an attempt; far more can only come from a fault or a
// flood, and are dropped.
constexpr size_t kCandidateQueueCap = 256;
// An attempt has at most two steps queued: the one a hand-off or a timer
// started, and one look for the keep-alive.
constexpr size_t kStepQueueCap = 8;
// The threads of ConnTasks().
constexpr size_t kConnTasks = 16;

// Queues a candidate task: a full queue drops it, with one warn line for a
// run of drops, which ends once the queue has drained to half; a stopped
// queue (the connection goes) drops it silently.
void pushCandidateTask(util::SerialQueue& queue, std::atomic<bool>& dropping,
                       std::function<void()> task, const char* what, const std::string& key) {
  Error err = queue.Push(std::move(task));
  if (!err) {
    if (dropping.load() && queue.Queued() <= kCandidateQueueCap / 2) dropping.store(false);
  } else if (err == util::ErrQueueFull) {
    if (!dropping.exchange(true)) {
      log::Warnf("dropping %s candidates of peer %s: %d are waiting already", what, key,
                 kCandidateQueueCap);
    }
  } else if (err != util::ErrQueueStopped) {
    log::Errorf("dropping a %s candidate of peer %s: %v", what, key, err);
  }
}

}  // namespace

std::function<bool(const std::string&)> interfaceFilter(std::vector<std::string> blackList) {
  return [blackList = std::move(blackList)](const std::string& name) {
    for (const auto& prefix : blackList) {
      if (name.starts_with(prefix)) {
        log::Debugf("ignoring interface %s - it is not allowed", name);
        return false;
      }
    }
    auto client = iface::NewWGClient();
    if (!client) return true;
    bool isWireGuard = (*client)->GetDevice(name).ok();
    IgnoreError((*client)->Close(), "only the device lookup counts");
    return !isWireGuard;
  };
}

util::TaskPool& ConnTasks() {
  static util::TaskPool pool(kConnTasks);
  return pool;
}

struct Conn::Attempt {
  // The attempt's share of its connection, let go once done has run.
  std::shared_ptr<Conn> self;
  std::function<void(Error)> done;
  ConnConfig conf;
  // The offer's send failed after a hand-off had taken the wait.
  std::optional<Error> offerErr;
  OfferAnswer remote;
  ContextPtr ctx;
  std::shared_ptr<ice::Agent> agent;
  bool dials = false;
  std::shared_ptr<ice::Conn> iceConn;
  int remoteWgPort = 0;
  // The keep-alive of the end that did not dial: its deadline and the
  // timer of its next look.
  Clock::time_point keepAliveUntil;
  uint64_t keepAliveTimer = 0;
  bool ended = false;
  // The end of ctx ends the final wait.
  OnDoneRegistration endWake;
};

std::shared_ptr<Conn> NewConn(ConnConfig config) { return NewConn(std::move(config), ConnTasks()); }

std::shared_ptr<Conn> NewConn(ConnConfig config, util::TaskPool& tasks) {
  return std::make_shared<Conn>(std::move(config), tasks);
}

Conn::Conn(ConnConfig c, util::TaskPool& tasks)
    : key_(c.Key),
      config(std::move(c)),
      steps_(kStepQueueCap, tasks),
      remoteCandidates_(kCandidateQueueCap, tasks),
      localCandidates_(kCandidateQueueCap, tasks) {}

Conn::~Conn() {
  // An attempt holds a share: none runs now but, at most, the end of the
  // last one, which let that share go. The agent's handlers and the
  // candidate tasks use this object: drop the remote candidates that wait,
  // close the agent (no local candidate comes any more), and stop the local
  // queue, each waited for before any member goes.
  steps_.Stop();
  remoteCandidates_.Stop();
  std::shared_ptr<ice::Agent> a;
  {
    util::MutexLock l(mu);
    a = std::move(agent);
  }
  if (a) IgnoreError(a->Close(), "a destructor has no one to tell");
  localCandidates_.Stop();
}

void Conn::SetSignalOffer(std::function<Error(const OfferAnswer&)> handler) {
  setSignal(Kind::Offer, std::move(handler));
}
void Conn::SetSignalAnswer(std::function<Error(const OfferAnswer&)> handler) {
  setSignal(Kind::Answer, std::move(handler));
}
void Conn::setSignal(Kind kind, std::function<Error(const OfferAnswer&)> handler) {
  util::MutexLock l(config_mu_);
  (kind == Kind::Offer ? signalOffer : signalAnswer) = std::move(handler);
}
void Conn::SetSignalCandidate(std::function<Error(const ice::Candidate&)> handler) {
  util::MutexLock l(config_mu_);
  signalCandidate = std::move(handler);
}

ConnConfig Conn::GetConf() const {
  util::MutexLock l(config_mu_);
  return config;
}

void Conn::UpdateConf(ConnConfig c) {
  util::MutexLock l(config_mu_);
  config = std::move(c);
}

Error Conn::Open() {
  // Shared with done, which may still be inside set_value when the wait
  // below has returned.
  auto result = std::make_shared<std::promise<Error>>();
  std::future<Error> ended = result->get_future();
  Open([result](Error err) { result->set_value(std::move(err)); });
  return ended.get();
}

void Conn::Open(std::function<void(Error)> done) {
  auto at = std::make_shared<Attempt>();
  at->self = shared_from_this();
  at->done = std::move(done);
  step([this, at] { begin(at); });
}

void Conn::step(std::function<void()> fn) {
  // The queue refuses only once the connection goes, which no attempt
  // outlives, or beyond a cap that one attempt never reaches.
  if (Error err = steps_.Push(std::move(fn))) {
    log::Errorf("dropping a step of the connection attempt to peer %s: %v", key_, err);
  }
}

// Await offer or answer. The wait is armed before the offer goes: the
// remote answer may come back before the send has returned, and would be
// lost if nobody waited for it yet.
void Conn::begin(const AttemptPtr& at) {
  log::Debugf("trying to connect to peer %s", key_);
  if (Error err = reCreateAgent()) return finish(at, err);
  at->conf = GetConf();
  arm(Waiting::OfferOrAnswer, Clock::now() + at->conf.Timeout,
      [this, at](Got got) { confirmed(at, got); });
  if (Error err = sendOfferAnswer(Kind::Offer)) {
    bool armed;
    {
      util::MutexLock h(hand_mu_);
      armed = waiting_ == Waiting::OfferOrAnswer;
      if (armed) (void)takeLocked(Got::Timeout);
    }
    if (armed) return finish(at, err);
    // A hand-off took the wait meanwhile: its step, queued behind this
    // one, ends the attempt with this error.
    at->offerErr = err;
    return;
  }
  log::Debugf("connection offer sent to peer %s, waiting for the confirmation", key_);
}

void Conn::confirmed(const AttemptPtr& at, Got got) {
  if (got == Got::Close || got == Got::ContextEnded) {
    return finish(at, NewConnectionClosedError(key_));
  }
  if (at->offerErr) return finish(at, *at->offerErr);
  if (got == Got::Timeout) return finish(at, NewConnectionTimeoutError(key_, at->conf.Timeout));
  {
    util::MutexLock h(hand_mu_);
    at->remote = got == Got::Offer ? *remoteOffer_ : *remoteAnswer_;
  }
  if (got == Got::Offer) {
    if (Error err = sendOfferAnswer(Kind::Answer)) return finish(at, err);
  }
  log::Debugf(
      "received connection confirmation from peer %s running version %s and with remote "
      "WireGuard listen port %d",
      key_, at->remote.Version, at->remote.WgListenPort);
  {
    util::MutexLock l(mu);
    setStatus(StatusConnecting);
    auto [c, cancel] = WithCancel(Background());
    ctx = c;
    notifyDisconnected.store(std::make_shared<CancelFunc>(cancel));
    at->ctx = c;
    at->agent = agent;
  }
  // Abandon cancels the context stored above; one that came before it was
  // stored is seen here.
  if (isAbandoned()) return finish(at, NewConnectionClosedError(key_));
  connectIce(at);
}

// Connect over ICE: no thread waits while it does; its end is the next
// step.
void Conn::connectIce(const AttemptPtr& at) {
  if (Error err = at->agent->GatherCandidates()) return finish(at, err);
  at->dials = at->conf.LocalKey > at->conf.Key;
  at->agent->Connect(at->ctx, at->dials, at->remote.IceCredentials.UFrag,
                     at->remote.IceCredentials.Pwd,
                     [at](Result<std::shared_ptr<ice::Conn>> iceConn) {
                       // Given once, before the attempt's next step: the
                       // attempt still holds its share of the connection.
                       Conn* self = at->self.get();
                       self->step([self, at, iceConn = std::move(iceConn)]() mutable {
                         self->connected(at, std::move(iceConn));
                       });
                     });
}

void Conn::connected(const AttemptPtr& at, Result<std::shared_ptr<ice::Conn>> iceConn) {
  if (!iceConn) {
    if (isAbandoned()) return finish(at, NewConnectionClosedError(key_));
    return finish(at, iceConn.error());
  }
  at->iceConn = *iceConn;
  at->remoteWgPort = at->remote.WgListenPort != 0 ? at->remote.WgListenPort : kDefaultWgPort;
  chooseWay(at);
}

// Choose the way.
void Conn::chooseWay(const AttemptPtr& at) {
  if (Error err = startProxy(at->iceConn, at->remoteWgPort, at->dials)) return finish(at, err);
  std::string proxyType;
  {
    util::MutexLock l(mu);
    proxyType = proxy->Type();
  }
  ice::Addr laddr = at->iceConn->LocalAddr();
  ice::Addr raddr = at->iceConn->RemoteAddr();
  if (proxyType == proxy::TypeNoProxy) {
    auto lhost = util::SplitHostPort(laddr.String());
    auto rhost = util::SplitHostPort(raddr.String());
    log::Infof("directly connected to peer %s [laddr <-> raddr] [%s:%d <-> %s:%d]", key_,
               lhost ? lhost->first : laddr.String(), at->conf.LocalWgPort,
               rhost ? rhost->first : raddr.String(), at->remoteWgPort);
  } else {
    log::Infof("connected to peer %s [laddr <-> raddr] [%s <-> %s]", key_, laddr.String(),
               raddr.String());
  }
  awaitEnd(at);
}

// Await the end: a close request or the end of the attempt's context. The
// end that did not dial adds its keep-alive meanwhile; a close request
// still ends the attempt at once.
void Conn::awaitEnd(const AttemptPtr& at) {
  arm(Waiting::Final, std::nullopt, [this, at](Got got) {
    finish(at, got == Got::Close ? NewConnectionClosedError(key_)
                                 : NewConnectionDisconnectedError(key_));
  });
  std::weak_ptr<Conn> weak = weak_from_this();
  at->endWake = at->ctx->OnDone([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::function<void()> next;
    {
      util::MutexLock h(self->hand_mu_);
      if (self->waiting_ == Waiting::Final) next = self->takeLocked(Got::ContextEnded);
    }
    if (next) self->step(std::move(next));
  });
  if (at->dials) return;
  at->keepAliveUntil = Clock::now() + kHandshakeDeadline;
  keepAlive(at);
}

void Conn::keepAlive(const AttemptPtr& at) {
  {
    util::MutexLock h(hand_mu_);
    // Ended or ending: the step that ends it is queued.
    if (at->ended || waiting_ != Waiting::Final) return;
  }
  at->keepAliveTimer = 0;
  auto added = lookForHandshake(*at->conf.ProxyConfig.WgInterface, at->conf.ProxyConfig.RemoteKey,
                                at->keepAliveUntil);
  if (added && !*added) {
    std::weak_ptr<Conn> weak = weak_from_this();
    at->keepAliveTimer = util::TimerQueue::Instance().Add(
        std::min(Clock::now() + kHandshakeCheckEvery, at->keepAliveUntil), [weak, at] {
          if (auto self = weak.lock()) self->step([self, at] { self->keepAlive(at); });
        });
    return;
  }
  if (added) {
    log::Debugf("keep-alive of peer %s set %s", key_,
                **added == KeepAliveAdded::AfterHandshake ? "after its first handshake"
                                                          : "without a handshake yet");
    return;
  }
  {
    util::MutexLock h(hand_mu_);
    // A close request or the end of the context taken meanwhile is what
    // this attempt ends with.
    if (waiting_ != Waiting::Final) return;
    (void)takeLocked(Got::ContextEnded);
  }
  finish(at, added.error());
}

void Conn::finish(const AttemptPtr& at, Error err) {
  at->ended = true;
  if (at->keepAliveTimer != 0) util::TimerQueue::Instance().Cancel(at->keepAliveTimer);
  at->endWake.Release();
  // Every way out ends the attempt's context first, then cleans up.
  if (auto n = notifyDisconnected.load()) (*n)();
  if (Error cerr = cleanup())
    log::Warnf("error while cleaning up peer connection %s: %v", key_, cerr);
  auto done = std::move(at->done);
  // This may be the connection's last share: nothing of it is used after.
  auto self = std::move(at->self);
  done(std::move(err));
}

void Conn::arm(Waiting what, std::optional<Clock::time_point> deadline,
               std::function<void(Got)> then) {
  std::function<void()> now;
  {
    util::MutexLock h(hand_mu_);
    if (what == Waiting::OfferOrAnswer) {
      remoteOffer_.reset();
      remoteAnswer_.reset();
    }
    closeRequested_ = abandoned_;
    waiting_ = what;
    then_ = std::move(then);
    const uint64_t wait = ++waits_;
    if (abandoned_) {
      now = takeLocked(Got::Close);
    } else if (deadline) {
      std::weak_ptr<Conn> weak = weak_from_this();
      timer_ = util::TimerQueue::Instance().Add(*deadline, [weak, wait] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> next;
        {
          util::MutexLock t(self->hand_mu_);
          if (self->waits_ != wait || self->waiting_ == Waiting::None) return;
          self->timer_ = 0;
          next = self->takeLocked(Got::Timeout);
        }
        self->step(std::move(next));
      });
    }
  }
  if (now) step(std::move(now));
}

std::function<void()> Conn::takeLocked(Got got) {
  waiting_ = Waiting::None;
  if (timer_ != 0) {
    util::TimerQueue::Instance().Cancel(timer_);
    timer_ = 0;
  }
  std::function<void(Got)> then = std::move(then_);
  then_ = nullptr;
  return [then = std::move(then), got] { then(got); };
}

Error Conn::reCreateAgent() {
  ConnConfig conf = GetConf();
  util::MutexLock l(mu);
  ice::AgentConfig ac;
  ac.Urls = conf.StunTurn;
  ac.CandidateTypes = {ice::CandidateType::Host, ice::CandidateType::ServerReflexive,
                       ice::CandidateType::Relay};
  ac.InterfaceFilter = interfaceFilter(conf.InterfaceBlackList);
  ac.FailedTimeout = kFailedTimeout;
  auto made = ice::NewAgent(std::move(ac));
  if (!made) {
    agent.reset();
    return made.error();
  }
  agent = *made;
  // The agent is closed before this object goes (cleanup or the
  // destructor), and no handler runs after its close.
  agent->OnCandidate([this](const std::optional<ice::Candidate>& c) { onICECandidate(c); });
  agent->OnConnectionStateChange([this](ice::ConnectionState s) { onICEConnectionStateChange(s); });
  agent->OnSelectedCandidatePairChange(
      [this](const ice::Candidate& local, const ice::Candidate& remote) {
        onICESelectedCandidatePair(local, remote);
      });
  return {};
}

Error Conn::sendOfferAnswer(Kind kind) {
  util::MutexLock l(mu);
  auto creds = agent->GetLocalUserCredentials();
  if (!creds) return creds.error();
  if (kind == Kind::Answer) log::Debugf("sending answer to %s", key_);
  std::function<Error(const OfferAnswer&)> send;
  int port;
  {
    util::MutexLock c(config_mu_);
    send = kind == Kind::Offer ? signalOffer : signalAnswer;
    port = config.LocalWgPort;
  }
  if (!send) {
    return util::Errorf("no %s callback is installed", kind == Kind::Offer ? "offer" : "answer");
  }
  return send(OfferAnswer{{creds->first, creds->second}, port, ProgramVersion});
}

Error Conn::startProxy(const std::shared_ptr<ice::Conn>& remoteConn, int remoteWgPort,
                       bool dialled) {
  proxy::Config pc = GetConf().ProxyConfig;
  // The dialling end's keep-alive starts the first handshake; the other end
  // adds its own afterwards (awaitEnd).
  if (!dialled) pc.InitialKeepAlive = std::chrono::seconds(0);
  util::MutexLock l(mu);
  auto pair = agent->GetSelectedCandidatePair();
  if (!pair) return pair.error();
  if (shouldUseProxy(*pair)) {
    proxy = proxy::NewWireguardProxy(pc);
  } else {
    proxy = proxy::NewNoProxy(pc, remoteWgPort);
  }
  if (Error err = proxy->Start(remoteConn)) return err;
  setStatus(StatusConnected);
  return {};
}

Error Conn::cleanup() {
  log::Debugf("trying to cleanup %s", key_);
  util::MutexLock l(mu);
  if (agent) {
    if (Error err = agent->Close()) return err;
    agent.reset();
  }
  if (proxy) {
    if (Error err = proxy->Close()) return err;
    proxy.reset();
  }
  if (auto n = notifyDisconnected.exchange(nullptr)) (*n)();
  setStatus(StatusDisconnected);
  log::Debugf("cleaned up connection to peer %s", key_);
  return {};
}

Error Conn::Close() {
  util::MutexLock l(mu);
  std::function<void()> next;
  {
    util::MutexLock h(hand_mu_);
    if (waiting_ != Waiting::None) {
      closeRequested_ = true;
      next = takeLocked(Got::Close);
    }
  }
  if (next) {
    step(std::move(next));
    return {};
  }
  log::Warnf("connection has been already closed or attempted closing not started coonection %s",
             key_);
  return NewConnectionAlreadyClosed(key_);
}

void Conn::Abandon() {
  std::function<void()> next;
  {
    util::MutexLock h(hand_mu_);
    abandoned_ = true;
    if (waiting_ != Waiting::None) {
      closeRequested_ = true;
      next = takeLocked(Got::Close);
    }
  }
  if (next) step(std::move(next));
  // An attempt that connects ICE ends now, not once ICE has connected or
  // failed: neither a removal nor a stop waits for ICE. Between attempts
  // there is no such context.
  if (auto n = notifyDisconnected.load()) (*n)();
}

bool Conn::isAbandoned() {
  util::MutexLock h(hand_mu_);
  return abandoned_;
}

bool Conn::OnRemoteOffer(const OfferAnswer& offer) { return onRemote(Kind::Offer, offer); }

bool Conn::OnRemoteAnswer(const OfferAnswer& answer) { return onRemote(Kind::Answer, answer); }

bool Conn::onRemote(Kind kind, const OfferAnswer& offerAnswer) {
  const char* what = kind == Kind::Offer ? "Offer" : "Answer";
  log::Debugf("OnRemote%s from peer %s on status %s", what, key_, String(status.load()));
  std::function<void()> next;
  {
    util::MutexLock h(hand_mu_);
    if (waiting_ == Waiting::OfferOrAnswer) {
      (kind == Kind::Offer ? remoteOffer_ : remoteAnswer_) = offerAnswer;
      next = takeLocked(kind == Kind::Offer ? Got::Offer : Got::Answer);
    }
  }
  if (next) {
    step(std::move(next));
    return true;
  }
  log::Debugf("OnRemote%s skipping message from peer %s on status %s because is not ready", what,
              key_, String(status.load()));
  return false;
}

void Conn::OnRemoteCandidate(const ice::Candidate& candidate) {
  log::Debugf("OnRemoteCandidate from peer %s -> %s", key_, candidate.String());
  pushCandidateTask(
      remoteCandidates_, droppingRemote_,
      [this, candidate] {
        util::MutexLock l(mu);
        if (!agent) return;
        if (Error err = agent->AddRemoteCandidate(candidate)) {
          log::Errorf("error while handling remote candidate from peer %s", key_);
        }
      },
      "remote", key_);
}

void Conn::onICECandidate(const std::optional<ice::Candidate>& candidate) {
  if (!candidate) return;
  log::Debugf("discovered local candidate %s", candidate->String());
  pushCandidateTask(
      localCandidates_, droppingLocal_,
      [this, c = *candidate] {
        std::function<Error(const ice::Candidate&)> send;
        {
          util::MutexLock l(config_mu_);
          send = signalCandidate;
        }
        Error err = send ? send(c) : NewError("no candidate callback is installed");
        if (err) log::Errorf("failed signaling candidate to the remote peer %s %s", key_, err);
      },
      "local", key_);
}

void Conn::onICESelectedCandidatePair(const ice::Candidate& local, const ice::Candidate& remote) {
  log::Debugf("selected candidate pair [local <-> remote] -> [%s <-> %s], peer %s", local.String(),
              remote.String(), key_);
}

void Conn::onICEConnectionStateChange(ice::ConnectionState state) {
  log::Debugf("peer %s ICE ConnectionState has changed to %s", key_,
              ice::ConnectionStateName(state));
  if (state == ice::ConnectionState::Failed || state == ice::ConnectionState::Disconnected) {
    if (auto n = notifyDisconnected.load()) (*n)();
  }
}

}  // namespace kelm::peer
