// The engine of one connect attempt: the tunnel interface, the peer table
// with one connection and one worker per remote peer, the signal receive
// task and the management polling task.
//
// Locks: the engine lock (syncMsgMux) guards the peer table and the STUN
// and TURN lists. Start and Stop hold it for their whole run;
// handleSignalMessage for one message; peerExists for one lookup; a worker
// while it refreshes its connection's server list (never while Open runs);
// the polling task for the changes of one answer (never while a request is
// open). addNewPeer, removePeer, removeAllPeers and createPeerConn expect
// their caller to hold it; it is not re-entrant. Lock order: the engine
// lock, then a connection's mutex, then the tunnel interface's mutex; no
// operation of a connection and none of the signalling callbacks takes the
// engine lock.
//
// Threads: every task of the engine (the signal receive task, the polling
// task, one worker per connection) holds a share of the engine and runs in
// the engine's task group. Stop does not wait for them; Wait, called by the
// owner after Stop, ends the engine context and joins them all, so the
// owner's share is the last one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/peer/conn.h"
#include "ice/candidate.h"
#include "ice/url.h"
#include "iface/iface.h"
#include "signal/client/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/key.h"
#include "util/result.h"
#include "util/task_group.h"

namespace kelm::internal {

struct EngineConfig {
  // The adapter's WireGuard listen port; also the port of the loopback
  // address a relay sends to and the port announced in offers and answers.
  int64_t WgPort = 0;
  std::string WgIfaceName;
  // The tunnel address with its prefix length, "100.100.0.1/24".
  std::string WgAddr;
  // The server host; the management polling posts to it.
  std::string ServerAddr;
  // The routing interface the management service named; when set, Start
  // turns on IPv4 forwarding.
  std::string IfaceName;
  util::Key WgPrivateKey;
  // Interface-name prefixes that ICE must not use.
  std::vector<std::string> IFaceBlackList;
  std::optional<util::Key> PreSharedKey;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using PeerTable = std::map<std::string, std::shared_ptr<peer::Conn>>;

  // Use NewEngine: the engine's tasks and callbacks need it shared.
  Engine(std::shared_ptr<signal::Client> signal, CancelFunc cancel, ContextPtr ctx,
         EngineConfig config);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Creates and configures the adapter, turns on forwarding for a router
  // member, starts the signal receive task and waits until the signal
  // stream is registered (or the engine context ends), then starts the
  // polling task. A failed step closes what the earlier ones made.
  Error Start();
  // Once, after a successful Start: empties the peer table (asking every
  // connection to close), pauses 500 ms and closes the adapter.
  Error Stop();
  // After Stop: ends the engine context and joins every task. Must not be
  // called from one of the engine's tasks.
  void Wait();

  // The servers every connection attempt uses, STUN first. The run loop
  // fills them before Start; from then on they are read under the lock.
  std::vector<ice::URL> STUNs;
  std::vector<ice::URL> TURNs;

  // The engine lock.
  std::mutex syncMsgMux;

  // The peer table; the caller holds the engine lock.
  Error addNewPeer(const std::string& peerKey, const std::string& allowedIps);
  Error removePeer(const std::string& peerKey);
  Error removeAllPeers();
  Result<std::shared_ptr<peer::Conn>> createPeerConn(const std::string& peerKey,
                                                     const std::string& allowedIps);
  // Takes the lock: whether the table maps the key to this very connection.
  bool peerExists(const std::string& peerKey, const std::shared_ptr<peer::Conn>& conn);
  // The body of a connection's worker task.
  void connWorker(const std::shared_ptr<peer::Conn>& conn, const std::string& peerKey);

  // One incoming signal message, from the signal receive task; takes the
  // lock.
  Error handleSignalMessage(const signalexchange::Message& msg);

  // Starts the signal receive task and waits for the registered stream;
  // the caller (Start) holds the lock.
  void receiveSignalEvents();
  // Starts the management polling task and returns.
  void receiveManagementEvents();

  const EngineConfig& config() const { return config_; }
  const ContextPtr& ctx() const { return ctx_; }
  bool stopping() const { return stopping_.load(); }
  // None until Start.
  std::shared_ptr<iface::WGIface> wgInterface() const { return wgInterface_; }
  // The table itself; the caller holds the lock.
  const PeerTable& peerConns() const { return peerConns_; }
  // Tasks that have not returned yet.
  size_t runningTasks() const { return tasks_.Running(); }

  // For tests: the source of the worker's pause and of a connection's
  // time-out, given n and giving a whole number in [0, n). Set it before
  // the first peer is added.
  void SetRandomForTest(std::function<int64_t(int64_t n)> random) { random_ = std::move(random); }

 private:
  struct Worker;

  // The failure of a Start step: closes what Start made, returns err.
  Error failStart(Error err);
  void pollManagement(const std::string& body);
  void applyPeerList(const std::string& answerText);
  void applyUpdate(const std::string& answerText);
  std::vector<ice::URL> stunTurnLocked() const;
  void startWorker(const std::shared_ptr<peer::Conn>& conn, const std::string& peerKey);
  void setOpening(const peer::Conn* conn, bool opening);
  // Whether a connection of peerKey other than conn (one that a "mod"
  // replaced) is still inside Open, so that its clean-up, which removes the
  // WireGuard peer of that key, is still to come.
  bool formerConnOpen(const std::string& peerKey, const peer::Conn* conn);

  const std::shared_ptr<signal::Client> signal_;
  const CancelFunc cancel_;
  const ContextPtr ctx_;
  const EngineConfig config_;
  std::function<int64_t(int64_t)> random_;

  PeerTable peerConns_;
  std::shared_ptr<iface::WGIface> wgInterface_;
  std::atomic<bool> stopping_{false};

  // The connections that have a worker, so that a new connection of a key
  // waits for the former one's clean-up; guarded by workers_mu_, taken
  // alone.
  std::mutex workers_mu_;
  std::list<std::shared_ptr<Worker>> workers_;

  util::TaskGroup tasks_;
};

std::shared_ptr<Engine> NewEngine(std::shared_ptr<signal::Client> signal, CancelFunc cancel,
                                  ContextPtr ctx, EngineConfig config);

// The offer or answer of a connection, sealed and sent to the remote peer.
Error SignalOfferAnswer(const peer::OfferAnswer& offerAnswer, const util::Key& myKey,
                        const util::Key& remoteKey, signal::Client& s, bool isAnswer);

// One local candidate of a connection, sent to the remote peer.
Error signalCandidate(const ice::Candidate& candidate, signal::Client& s, const util::Key& myKey,
                      const util::Key& remoteKey);

}  // namespace kelm::internal
