// The peer table: adding and removing connections.
#include "client/internal/engine.h"
#include "util/format.h"
#include "util/log.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;

constexpr auto kTimeoutBase = 30000ms;
constexpr int64_t kTimeoutSpread = 15000;  // ms

}  // namespace

std::vector<ice::URL> Engine::stunTurnLocked() const {
  std::vector<ice::URL> all = STUNs;
  all.insert(all.end(), TURNs.begin(), TURNs.end());
  return all;
}

Error Engine::addNewPeer(const std::string& peerKey, const std::string& allowedIps) {
  if (peerConns_.contains(peerKey)) return {};
  auto allowed = allowedIPs_.Filter(peerKey, allowedIps);
  if (!allowed) return allowed.error();
  auto conn = createPeerConn(peerKey, *allowed);
  if (!conn) return conn.error();
  peerConns_[peerKey] = *conn;
  startWorker(*conn, peerKey);
  return {};
}

Error Engine::removePeer(const std::string& peerKey) {
  log::Debugf("removing peer from engine %s", peerKey);
  auto it = peerConns_.find(peerKey);
  if (it == peerConns_.end()) return {};
  std::shared_ptr<peer::Conn> conn = std::move(it->second);
  peerConns_.erase(it);
  Error err = conn->Close();
  if (err.As<peer::ConnectionAlreadyClosedError>()) {
    // Refused while the attempt gathers or connects (or between attempts):
    // left alone it would connect and stay, holding the WireGuard peer of a
    // member that is gone and keeping a connection that replaces it from
    // starting. It ends at its next wait instead.
    conn->Abandon();
    return {};
  }
  return err;
}

Error Engine::removeAllPeers() {
  log::Debugf("removing all peer connections");
  std::vector<std::string> keys;
  for (const auto& [key, conn] : peerConns_) keys.push_back(key);
  for (const auto& key : keys) {
    if (Error err = removePeer(key)) return err;
  }
  return {};
}

bool Engine::peerExists(const std::string& peerKey, const std::shared_ptr<peer::Conn>& conn) {
  util::MutexLock lock(syncMsgMux);
  auto it = peerConns_.find(peerKey);
  return it != peerConns_.end() && it->second == conn;
}

Result<std::shared_ptr<peer::Conn>> Engine::createPeerConn(const std::string& peerKey,
                                                           const std::string& allowedIps) {
  log::Debugf("creating peer connection %s", peerKey);
  peer::ConnConfig c;
  c.Key = peerKey;
  c.LocalKey = config_.WgPrivateKey.PublicKey().String();
  c.StunTurn = stunTurnLocked();
  c.InterfaceBlackList = config_.IFaceBlackList;
  c.Timeout = kTimeoutBase + std::chrono::milliseconds(config_.Random(kTimeoutSpread));
  c.ProxyConfig.WgAddr = config_.WgAddr;
  c.ProxyConfig.WgListenAddr = util::Sprintf("127.0.0.1:%d", config_.WgPort);
  c.ProxyConfig.RemoteKey = peerKey;
  c.ProxyConfig.WgInterface = wgInterface_;
  c.ProxyConfig.AllowedIps = allowedIps;
  c.ProxyConfig.PreSharedKey = config_.PreSharedKey;
  c.LocalWgPort = static_cast<int>(config_.WgPort);
  auto conn = peer::NewConn(std::move(c));

  auto remoteKey = util::ParseKey(peerKey);
  if (!remoteKey) return remoteKey.error();

  // The callbacks run on the connection's tasks, which may outlive the
  // engine's last task by a moment: they hold the engine weakly.
  std::weak_ptr<Engine> weak = weak_from_this();
  auto engineGone = [] { return NewError("the engine has stopped"); };
  auto offerAnswer = [weak, rk = *remoteKey, engineGone](bool isAnswer) {
    return [weak, rk, engineGone, isAnswer](const peer::OfferAnswer& oa) {
      auto e = weak.lock();
      if (!e) return engineGone();
      return SignalOfferAnswer(oa, e->config_.WgPrivateKey, rk, *e->signal_, isAnswer);
    };
  };
  conn->SetSignalOffer(offerAnswer(false));
  conn->SetSignalAnswer(offerAnswer(true));
  conn->SetSignalCandidate([weak, rk = *remoteKey, engineGone](const ice::Candidate& candidate) {
    auto e = weak.lock();
    if (!e) return engineGone();
    return signalCandidate(candidate, *e->signal_, e->config_.WgPrivateKey, rk);
  });
  return conn;
}

}  // namespace kelm::internal
