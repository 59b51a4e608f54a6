// The engine's internals for its tests: each call takes the engine lock
// where the engine's own callers hold it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "client/internal/engine.h"

namespace kelm::internal::testing {

class EngineTestPeer {
 public:
  explicit EngineTestPeer(Engine& engine) : e_(engine) {}

  Error AddPeer(const std::string& peerKey, const std::string& allowedIps);
  Error RemovePeer(const std::string& peerKey);
  // Out and in again under one hold of the lock, as a "mod" update does.
  Error ReplacePeer(const std::string& peerKey, const std::string& allowedIps);
  Error RemoveAllPeers();
  // The table's connection of the key, or none.
  std::shared_ptr<peer::Conn> Conn(const std::string& peerKey);
  size_t PeerCount();

  // The handler of the signal receive task (it takes the lock itself).
  Error HandleSignalMessage(const signalexchange::Message& msg);
  // Starts the receive task and waits for the registered stream, as Start
  // does.
  Error ReceiveSignalEvents();
  // Starts the polling task.
  Error ReceiveManagementEvents();

  // None until Start.
  std::shared_ptr<iface::WGIface> WgInterface();
  // Tasks that have not returned yet: the receive and polling tasks, and
  // every worker that has not ended.
  size_t RunningTasks() const;

 private:
  Engine& e_;
};

}  // namespace kelm::internal::testing
