// The management polling: the full member list once, then the updates, one
// request at a time, until the engine is stopping.
#include <thread>

#include "client/internal/engine.h"
#include "client/internal/management.h"
#include "client/internal/management_answers.h"
#include "util/log.h"

namespace kelm::internal {
namespace {

using namespace std::chrono_literals;

// The pause after every sync request, answered or failed, so the service is asked at most about
// once a second.
constexpr auto kSyncPause = 1s;

}  // namespace

// Starts pollManagement as a task; the lambda holds a share of the engine, so the engine outlives
// the polling. Only a failure to start the task is returned.
Error Engine::receiveManagementEvents() {
  // A body of one text member cannot fail to encode.
  std::string body = *PubKeyBody(config_.WgPrivateKey.PublicKey().String());
  if (Error err = tasks_.Go([self = shared_from_this(), body] { self->pollManagement(body); })) {
    return err;
  }
  log::Debugf("connecting to Management Service updates stream");
  return {};
}

void Engine::pollManagement(const std::string& body) {
  // The requests have no time-out of their own; the engine context ends
  // an open one once the engine is to stop.
  auto all = HttpPost(ManagementURL(config_.ServerAddr, kGetAllPeersPath), body, ctx_);
  // A failed full list is only logged; the update loop still starts.
  if (!all) {
    log::Infof("failed to get all peers from Management Service: %v", all.error());
  } else {
    applyPeerList(*all);
  }
  for (;;) {
    // stopping_ is read only between requests; a request under way is ended through ctx_.
    if (stopping_) {
      log::Debugf("stopped receiving updates from Management Service");
      return;
    }
    auto update = HttpPost(ManagementURL(config_.ServerAddr, kSyncPeersPath), body, ctx_);
    if (!update) {
      log::Infof("failed to receive peers updates from Management Service: %v", update.error());
    } else {
      applyUpdate(*update);
    }
    // A stop set during the pause is seen once the pause ends.
    std::this_thread::sleep_for(kSyncPause);
  }
}

void Engine::applyPeerList(const std::string& answerText) {
  auto answer = ReadPeers(answerText);
  if (!answer) {
    log::Infof("failed to get all peers from Management Service: %v", answer.error());
    return;
  }
  // Taking syncMsgMux and rechecking stopping_ under it keeps an answer that arrives while the
  // engine stops from adding peers.
  util::MutexLock lock(syncMsgMux);
  if (stopping_) return;
  for (const auto& p : answer->Peers) {
    // One peer's failure is logged and the rest are still added.
    if (Error err = addNewPeer(p.PubKey, p.AllowedIPs)) {
      log::Infof("failed to add peer: %v", err);
    }
  }
}

void Engine::applyUpdate(const std::string& answerText) {
  auto answer = ReadPeers(answerText);
  if (!answer) {
    log::Infof("failed to receive peers updates from Management Service: %v", answer.error());
    return;
  }
  const std::string& op = answer->Op;
  // An empty or "none" op is the idle answer: nothing is logged and no lock is taken.
  if (op.empty() || op == "none") return;
  log::Infof("received peers updates: %s", answerText);

  util::MutexLock lock(syncMsgMux);
  if (stopping_) return;
  for (const auto& p : answer->Peers) {
    const std::string& key = p.PubKey;
    const std::string& allowedIps = p.AllowedIPs;
    // One op applies to every record of the answer; an unknown op walks the records and changes
    // nothing.
    if (op == "add") {
      if (Error err = addNewPeer(key, allowedIps)) log::Infof("failed to add peer: %v", err);
      log::Infof("addNewPeer: %s %s", key, allowedIps);
    } else if (op == "del") {
      if (Error err = removePeer(key)) log::Infof("failed to del peer: %v", err);
    } else if (op == "mod") {
      // A modification is a removal then an addition under the same lock. A failed removal is
      // logged, and the addition still runs.
      if (Error err = removePeer(key)) log::Infof("failed to del peer: %v", err);
      if (Error err = addNewPeer(key, allowedIps)) log::Infof("failed to add peer: %v", err);
    }
  }
}

}  // namespace kelm::internal
