/*
 * Gives tests direct calls into the engine's peer table, tasks and interface, each taken under the
 * engine's syncMsgMux wherever the engine's own callers hold it, so tests run these paths with the
 * same locking. HandleSignalMessage and ReceiveManagementEvents are called without that lock.
 */
#include "client/internal/testing/engine_test_peer.h"

namespace kelm::internal::testing {

Error EngineTestPeer::AddPeer(const std::string& peerKey, const std::string& allowedIps) {
  util::MutexLock l(e_.syncMsgMux);
  return e_.addNewPeer(peerKey, allowedIps);
}

Error EngineTestPeer::RemovePeer(const std::string& peerKey) {
  util::MutexLock l(e_.syncMsgMux);
  return e_.removePeer(peerKey);
}

Error EngineTestPeer::ReplacePeer(const std::string& peerKey, const std::string& allowedIps) {
  util::MutexLock l(e_.syncMsgMux);
  // A failed removal ends the call before addNewPeer runs, and both steps happen under one hold of
  // the lock.
  if (Error err = e_.removePeer(peerKey)) return err;
  return e_.addNewPeer(peerKey, allowedIps);
}

Error EngineTestPeer::RemoveAllPeers() {
  util::MutexLock l(e_.syncMsgMux);
  return e_.removeAllPeers();
}

std::shared_ptr<peer::Conn> EngineTestPeer::Conn(const std::string& peerKey) {
  util::MutexLock l(e_.syncMsgMux);
  auto it = e_.peerConns_.find(peerKey);
  return it == e_.peerConns_.end() ? nullptr : it->second;
}

size_t EngineTestPeer::PeerCount() {
  util::MutexLock l(e_.syncMsgMux);
  return e_.peerConns_.size();
}

Error EngineTestPeer::HandleSignalMessage(const signalexchange::Message& msg) {
  return e_.handleSignalMessage(msg);
}

Error EngineTestPeer::ReceiveSignalEvents() {
  util::MutexLock l(e_.syncMsgMux);
  return e_.receiveSignalEvents();
}

Error EngineTestPeer::ReceiveManagementEvents() { return e_.receiveManagementEvents(); }

std::shared_ptr<iface::WGIface> EngineTestPeer::WgInterface() {
  util::MutexLock l(e_.syncMsgMux);
  return e_.wgInterface_;
}

// Adds the task group's running count to the engine's live workers; neither is read under the
// engine lock.
size_t EngineTestPeer::RunningTasks() const { return e_.tasks_.Running() + e_.liveWorkers(); }

}  // namespace kelm::internal::testing
