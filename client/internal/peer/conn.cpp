#include "client/internal/peer/conn.h"

#include "client/internal/peer/keepalive.h"
#include "client/internal/proxy/noproxy.h"
#include "client/internal/proxy/wireguard_proxy.h"
#include "iface/wgctrl.h"
#include "util/format.h"
#include "util/log.h"
#include "util/netaddr.h"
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

std::shared_ptr<Conn> NewConn(ConnConfig config) {
  return std::make_shared<Conn>(std::move(config));
}

Conn::Conn(ConnConfig c)
    : key_(c.Key),
      config(std::move(c)),
      remoteCandidates_(kCandidateQueueCap),
      localCandidates_(kCandidateQueueCap) {}

Conn::~Conn() {
  // The agent's handlers and the candidate tasks use this object: drop the
  // remote candidates that wait, close the agent (no local candidate comes
  // any more), and stop the local queue, each joined before any member
  // goes.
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
  util::MutexLock l(config_mu_);
  signalOffer = std::move(handler);
}
void Conn::SetSignalAnswer(std::function<Error(const OfferAnswer&)> handler) {
  util::MutexLock l(config_mu_);
  signalAnswer = std::move(handler);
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

std::shared_ptr<ice::Agent> Conn::currentAgent() {
  util::MutexLock l(mu);
  return agent;
}

Error Conn::Open() {
  log::Debugf("trying to connect to peer %s", key_);
  Error err = attempt();
  // Every way out ends the attempt's context first, then cleans up.
  if (auto n = notifyDisconnected.load()) (*n)();
  if (Error cerr = cleanup())
    log::Warnf("error while cleaning up peer connection %s: %v", key_, cerr);
  return err;
}

Error Conn::attempt() {
  if (Error err = reCreateAgent()) return err;
  if (Error err = sendOffer()) return err;
  log::Debugf("connection offer sent to peer %s, waiting for the confirmation", key_);

  ConnConfig conf = GetConf();
  OfferAnswer remote;
  Got got;
  {
    util::MutexLock l(hand_mu_);
    remoteOffer_.reset();
    remoteAnswer_.reset();
    closeRequested_ = abandoned_;
    waiting_ = Waiting::OfferOrAnswer;
    const auto deadline = std::chrono::steady_clock::now() + conf.Timeout;
    bool ready = true;
    while (!handedOverLocked()) {
      if (hand_cv_.WaitUntil(hand_mu_, deadline) == std::cv_status::timeout) {
        ready = handedOverLocked();
        break;
      }
    }
    waiting_ = Waiting::None;
    if (!ready) {
      got = Got::Timeout;
    } else if (closeRequested_) {
      got = Got::Close;
    } else if (remoteOffer_) {
      got = Got::Offer;
      remote = *remoteOffer_;
    } else {
      got = Got::Answer;
      remote = *remoteAnswer_;
    }
  }
  switch (got) {
    case Got::Timeout: return NewConnectionTimeoutError(key_, conf.Timeout);
    case Got::Close: return NewConnectionClosedError(key_);
    case Got::Offer:
      if (Error err = sendAnswer()) return err;
      break;
    case Got::Answer: break;
  }

  log::Debugf(
      "received connection confirmation from peer %s running version %s and with remote "
      "WireGuard listen port %d",
      key_, remote.Version, remote.WgListenPort);

  ContextPtr attemptCtx;
  std::shared_ptr<ice::Agent> a;
  {
    util::MutexLock l(mu);
    setStatus(StatusConnecting);
    auto [c, cancel] = WithCancel(Background());
    ctx = c;
    notifyDisconnected.store(std::make_shared<CancelFunc>(cancel));
    attemptCtx = c;
    a = agent;
  }
  // Abandon cancels the context stored above; one that came before it was
  // stored is seen here.
  if (isAbandoned()) return NewConnectionClosedError(key_);

  if (Error err = a->GatherCandidates()) return err;

  const bool dials = conf.LocalKey > conf.Key;
  Result<std::shared_ptr<ice::Conn>> iceConn =
      dials ? a->Dial(attemptCtx, remote.IceCredentials.UFrag, remote.IceCredentials.Pwd)
            : a->Accept(attemptCtx, remote.IceCredentials.UFrag, remote.IceCredentials.Pwd);
  if (!iceConn) {
    if (isAbandoned()) return NewConnectionClosedError(key_);
    return iceConn.error();
  }

  int remoteWgPort = remote.WgListenPort != 0 ? remote.WgListenPort : kDefaultWgPort;
  if (Error err = startProxy(*iceConn, remoteWgPort, dials)) return err;

  std::string proxyType;
  {
    util::MutexLock l(mu);
    proxyType = proxy->Type();
  }
  ice::Addr laddr = (*iceConn)->LocalAddr();
  ice::Addr raddr = (*iceConn)->RemoteAddr();
  if (proxyType == proxy::TypeNoProxy) {
    auto lhost = util::SplitHostPort(laddr.String());
    auto rhost = util::SplitHostPort(raddr.String());
    log::Infof("directly connected to peer %s [laddr <-> raddr] [%s:%d <-> %s:%d]", key_,
               lhost ? lhost->first : laddr.String(), conf.LocalWgPort,
               rhost ? rhost->first : raddr.String(), remoteWgPort);
  } else {
    log::Infof("connected to peer %s [laddr <-> raddr] [%s <-> %s]", key_, laddr.String(),
               raddr.String());
  }

  // Until a close request or the end of the attempt's context.
  auto wake = attemptCtx->OnDone([this] {
    { util::MutexLock l(hand_mu_); }
    hand_cv_.NotifyAll();
  });
  {
    util::MutexLock l(hand_mu_);
    closeRequested_ = abandoned_;
    waiting_ = Waiting::Final;
  }
  if (!dials) {
    // The keep-alive of this end, in the same wait: a close request or the
    // end of the context still ends it at once.
    auto added = addKeepAliveAfterHandshake(
        *conf.ProxyConfig.WgInterface, conf.ProxyConfig.RemoteKey, kHandshakeDeadline,
        [&](std::chrono::milliseconds d) {
          auto deadline = std::chrono::steady_clock::now() + d;
          util::MutexLock w(hand_mu_);
          while (!(closeRequested_ || attemptCtx->Done())) {
            if (hand_cv_.WaitUntil(hand_mu_, deadline) == std::cv_status::timeout) break;
          }
          return closeRequested_ || attemptCtx->Done();
        });
    if (added && *added != KeepAliveAdded::No) {
      log::Debugf("keep-alive of peer %s set %s", key_,
                  *added == KeepAliveAdded::AfterHandshake ? "after its first handshake"
                                                           : "without a handshake yet");
    }
    if (!added) {
      util::MutexLock l(hand_mu_);
      // A close request taken meanwhile is what this attempt ends with.
      if (!(closeRequested_ || attemptCtx->Done())) {
        waiting_ = Waiting::None;
        return added.error();
      }
    }
  }
  bool closed;
  {
    util::MutexLock l(hand_mu_);
    while (!(closeRequested_ || attemptCtx->Done())) hand_cv_.Wait(hand_mu_);
    waiting_ = Waiting::None;
    closed = closeRequested_;
  }
  if (closed) return NewConnectionClosedError(key_);
  return NewConnectionDisconnectedError(key_);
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

Error Conn::sendOffer() {
  util::MutexLock l(mu);
  auto creds = agent->GetLocalUserCredentials();
  if (!creds) return creds.error();
  std::function<Error(const OfferAnswer&)> send;
  int port;
  {
    util::MutexLock c(config_mu_);
    send = signalOffer;
    port = config.LocalWgPort;
  }
  if (!send) return NewError("no offer callback is installed");
  return send(OfferAnswer{{creds->first, creds->second}, port, ProgramVersion});
}

Error Conn::sendAnswer() {
  util::MutexLock l(mu);
  auto creds = agent->GetLocalUserCredentials();
  if (!creds) return creds.error();
  log::Debugf("sending answer to %s", key_);
  std::function<Error(const OfferAnswer&)> send;
  int port;
  {
    util::MutexLock c(config_mu_);
    send = signalAnswer;
    port = config.LocalWgPort;
  }
  if (!send) return NewError("no answer callback is installed");
  return send(OfferAnswer{{creds->first, creds->second}, port, ProgramVersion});
}

Error Conn::startProxy(const std::shared_ptr<ice::Conn>& remoteConn, int remoteWgPort,
                       bool dialled) {
  proxy::Config pc = GetConf().ProxyConfig;
  // The dialling end's keep-alive starts the first handshake; the other end
  // adds its own afterwards (attempt).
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

bool Conn::takeCloseLocked() {
  if (waiting_ == Waiting::None) return false;
  closeRequested_ = true;
  waiting_ = Waiting::None;
  hand_cv_.NotifyAll();
  return true;
}

bool Conn::handedOverLocked() const { return remoteOffer_ || remoteAnswer_ || closeRequested_; }

Error Conn::Close() {
  util::MutexLock l(mu);
  {
    util::MutexLock h(hand_mu_);
    if (takeCloseLocked()) return {};
  }
  log::Warnf("connection has been already closed or attempted closing not started coonection %s",
             key_);
  return NewConnectionAlreadyClosed(key_);
}

void Conn::Abandon() {
  {
    util::MutexLock h(hand_mu_);
    abandoned_ = true;
    takeCloseLocked();
  }
  // An attempt that connects ICE ends now, not once ICE has connected or
  // failed: neither a removal nor a stop waits for ICE. Between attempts
  // there is no such context.
  if (auto n = notifyDisconnected.load()) (*n)();
}

bool Conn::isAbandoned() {
  util::MutexLock h(hand_mu_);
  return abandoned_;
}

bool Conn::OnRemoteOffer(const OfferAnswer& offer) {
  log::Debugf("OnRemoteOffer from peer %s on status %s", key_, String(status.load()));
  {
    util::MutexLock h(hand_mu_);
    if (waiting_ == Waiting::OfferOrAnswer) {
      remoteOffer_ = offer;
      waiting_ = Waiting::None;
      hand_cv_.NotifyAll();
      return true;
    }
  }
  log::Debugf("OnRemoteOffer skipping message from peer %s on status %s because is not ready", key_,
              String(status.load()));
  return false;
}

bool Conn::OnRemoteAnswer(const OfferAnswer& answer) {
  log::Debugf("OnRemoteAnswer from peer %s on status %s", key_, String(status.load()));
  {
    util::MutexLock h(hand_mu_);
    if (waiting_ == Waiting::OfferOrAnswer) {
      remoteAnswer_ = answer;
      waiting_ = Waiting::None;
      hand_cv_.NotifyAll();
      return true;
    }
  }
  log::Debugf("OnRemoteAnswer skipping message from peer %s on status %s because is not ready",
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
