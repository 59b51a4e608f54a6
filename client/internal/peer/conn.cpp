#include "client/internal/peer/conn.h"

#include "client/internal/proxy/noproxy.h"
#include "client/internal/proxy/wireguard_proxy.h"
#include "iface/wgctrl.h"
#include "util/format.h"
#include "util/netaddr.h"
#include "util/log.h"
#include "util/version.h"

namespace kelm::peer {
namespace {

constexpr int kDefaultWgPort = 55555;
constexpr auto kFailedTimeout = std::chrono::seconds(6);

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

std::shared_ptr<Conn> NewConn(ConnConfig config) { return std::make_shared<Conn>(std::move(config)); }

Conn::Conn(ConnConfig c) : key_(c.Key), config(std::move(c)) {}

Conn::~Conn() {
  // The agent's handlers and the candidate tasks use this object: stop the
  // one and join the others before any member goes.
  std::shared_ptr<ice::Agent> a;
  {
    std::lock_guard l(mu);
    a = std::move(agent);
  }
  if (a) IgnoreError(a->Close(), "a destructor has no one to tell");
  tasks_.Wait();
}

void Conn::SetSignalOffer(std::function<Error(const OfferAnswer&)> handler) {
  std::lock_guard l(config_mu_);
  signalOffer = std::move(handler);
}
void Conn::SetSignalAnswer(std::function<Error(const OfferAnswer&)> handler) {
  std::lock_guard l(config_mu_);
  signalAnswer = std::move(handler);
}
void Conn::SetSignalCandidate(std::function<Error(const ice::Candidate&)> handler) {
  std::lock_guard l(config_mu_);
  signalCandidate = std::move(handler);
}

ConnConfig Conn::GetConf() const {
  std::lock_guard l(config_mu_);
  return config;
}

void Conn::UpdateConf(ConnConfig c) {
  std::lock_guard l(config_mu_);
  config = std::move(c);
}

std::shared_ptr<ice::Agent> Conn::currentAgent() {
  std::lock_guard l(mu);
  return agent;
}

Error Conn::Open() {
  log::Debugf("trying to connect to peer %s", key_);
  Error err = attempt();
  // Every way out ends the attempt's context first, then cleans up.
  if (auto n = notifyDisconnected.load()) (*n)();
  if (Error cerr = cleanup()) log::Warnf("error while cleaning up peer connection %s: %v", key_, cerr);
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
    std::unique_lock l(hand_mu_);
    remoteOffer_.reset();
    remoteAnswer_.reset();
    closeRequested_ = abandoned_;
    waiting_ = Waiting::OfferOrAnswer;
    bool ready = hand_cv_.wait_for(l, conf.Timeout, [&] {
      return remoteOffer_ || remoteAnswer_ || closeRequested_;
    });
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
    std::lock_guard l(mu);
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

  Result<std::shared_ptr<ice::Conn>> iceConn =
      conf.LocalKey > conf.Key
          ? a->Dial(attemptCtx, remote.IceCredentials.UFrag, remote.IceCredentials.Pwd)
          : a->Accept(attemptCtx, remote.IceCredentials.UFrag, remote.IceCredentials.Pwd);
  if (!iceConn) {
    if (isAbandoned()) return NewConnectionClosedError(key_);
    return iceConn.error();
  }

  int remoteWgPort = remote.WgListenPort != 0 ? remote.WgListenPort : kDefaultWgPort;
  if (Error err = startProxy(*iceConn, remoteWgPort)) return err;

  std::string proxyType;
  {
    std::lock_guard l(mu);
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
    { std::lock_guard l(hand_mu_); }
    hand_cv_.notify_all();
  });
  std::unique_lock l(hand_mu_);
  closeRequested_ = abandoned_;
  waiting_ = Waiting::Final;
  hand_cv_.wait(l, [&] { return closeRequested_ || attemptCtx->Done(); });
  waiting_ = Waiting::None;
  bool closed = closeRequested_;
  l.unlock();
  if (closed) return NewConnectionClosedError(key_);
  return NewConnectionDisconnectedError(key_);
}

Error Conn::reCreateAgent() {
  ConnConfig conf = GetConf();
  std::lock_guard l(mu);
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
  std::lock_guard l(mu);
  auto creds = agent->GetLocalUserCredentials();
  if (!creds) return creds.error();
  std::function<Error(const OfferAnswer&)> send;
  int port;
  {
    std::lock_guard c(config_mu_);
    send = signalOffer;
    port = config.LocalWgPort;
  }
  if (!send) return NewError("no offer callback is installed");
  return send(OfferAnswer{{creds->first, creds->second}, port, ProgramVersion});
}

Error Conn::sendAnswer() {
  std::lock_guard l(mu);
  auto creds = agent->GetLocalUserCredentials();
  if (!creds) return creds.error();
  log::Debugf("sending answer to %s", key_);
  std::function<Error(const OfferAnswer&)> send;
  int port;
  {
    std::lock_guard c(config_mu_);
    send = signalAnswer;
    port = config.LocalWgPort;
  }
  if (!send) return NewError("no answer callback is installed");
  return send(OfferAnswer{{creds->first, creds->second}, port, ProgramVersion});
}

Error Conn::startProxy(const std::shared_ptr<ice::Conn>& remoteConn, int remoteWgPort) {
  proxy::Config pc = GetConf().ProxyConfig;
  std::lock_guard l(mu);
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
  std::lock_guard l(mu);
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
  hand_cv_.notify_all();
  return true;
}

Error Conn::Close() {
  std::lock_guard l(mu);
  {
    std::lock_guard h(hand_mu_);
    if (takeCloseLocked()) return {};
  }
  log::Warnf("connection has been already closed or attempted closing not started coonection %s",
             key_);
  return NewConnectionAlreadyClosed(key_);
}

void Conn::Abandon() {
  {
    std::lock_guard h(hand_mu_);
    abandoned_ = true;
    takeCloseLocked();
  }
  // An attempt that connects ICE ends now, not once ICE has connected or
  // failed: neither a removal nor a stop waits for ICE. Between attempts
  // there is no such context.
  if (auto n = notifyDisconnected.load()) (*n)();
}

bool Conn::isAbandoned() {
  std::lock_guard h(hand_mu_);
  return abandoned_;
}

bool Conn::OnRemoteOffer(const OfferAnswer& offer) {
  log::Debugf("OnRemoteOffer from peer %s on status %s", key_, String(status.load()));
  {
    std::lock_guard h(hand_mu_);
    if (waiting_ == Waiting::OfferOrAnswer) {
      remoteOffer_ = offer;
      waiting_ = Waiting::None;
      hand_cv_.notify_all();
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
    std::lock_guard h(hand_mu_);
    if (waiting_ == Waiting::OfferOrAnswer) {
      remoteAnswer_ = answer;
      waiting_ = Waiting::None;
      hand_cv_.notify_all();
      return true;
    }
  }
  log::Debugf("OnRemoteAnswer skipping message from peer %s on status %s because is not ready",
              key_, String(status.load()));
  return false;
}

void Conn::OnRemoteCandidate(const ice::Candidate& candidate) {
  log::Debugf("OnRemoteCandidate from peer %s -> %s", key_, candidate.String());
  tasks_.Go([this, candidate] {
    std::lock_guard l(mu);
    if (!agent) return;
    if (Error err = agent->AddRemoteCandidate(candidate)) {
      log::Errorf("error while handling remote candidate from peer %s", key_);
    }
  });
}

void Conn::onICECandidate(const std::optional<ice::Candidate>& candidate) {
  if (!candidate) return;
  log::Debugf("discovered local candidate %s", candidate->String());
  tasks_.Go([this, c = *candidate] {
    std::function<Error(const ice::Candidate&)> send;
    {
      std::lock_guard l(config_mu_);
      send = signalCandidate;
    }
    Error err = send ? send(c) : NewError("no candidate callback is installed");
    if (err) log::Errorf("failed signaling candidate to the remote peer %s %s", key_, err);
  });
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
