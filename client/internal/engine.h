// The engine of one connect attempt: the tunnel interface, the peer table
// with one connection and one worker per remote peer, the signal receive
// task and the management polling task.
//
// Locks: the engine lock (syncMsgMux) guards the peer table, the tunnel
// interface pointer and the STUN and TURN lists; the annotations below
// name what it guards and who must hold it, and clang checks them. Start
// and Stop hold it for their whole run; handleSignalMessage for one
// message; peerExists for one lookup; a worker while it refreshes its
// connection's server list (never while Open runs); the polling task for
// the changes of one answer (never while a request is open). It is not
// re-entrant. Lock order: the engine lock, then a connection's mutex, then
// the tunnel interface's mutex; no operation of a connection and none of
// the signalling callbacks takes the engine lock.
//
// Threads: the signal receive task and the polling task run in the
// engine's task group, each on a thread of its own. A connection's worker
// is a task, not a thread: its pause is a timer (the process's timer
// queue), each round of its checks a task on the connections' pool
// (peer::ConnTasks()), and its attempt the connection's own steps. Every
// task of the engine holds a share of it (a worker until it ends). Stop
// does not wait for them; Wait, called by the owner after Stop, ends the
// engine context, joins the two threads and waits until every worker has
// ended and let its share go, so the owner's share is the last one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/allowed_ips_filter.h"
#include "client/internal/forwarding.h"
#include "client/internal/peer/conn.h"
#include "ice/candidate.h"
#include "ice/url.h"
#include "iface/iface.h"
#include "signal/client/client.h"
#include "util/context.h"
#include "util/error.h"
#include "util/key.h"
#include "util/mutex.h"
#include "util/rand.h"
#include "util/result.h"
#include "util/task_group.h"
#include "util/thread_annotations.h"

namespace kelm::internal {

namespace testing {
class EngineTestPeer;
}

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
  // The source of the worker's pause and of a connection's time-out: given
  // n, a whole number in [0, n).
  std::function<int64_t(int64_t n)> Random = util::RandInt63n;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  using PeerTable = std::map<std::string, std::shared_ptr<peer::Conn>>;

  // Use NewEngine: the engine's tasks and callbacks need it shared.
  Engine(std::shared_ptr<signal::Client> signal, CancelFunc cancel, ContextPtr ctx,
         EngineConfig config);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Takes the host's networks and the servers' addresses, which no peer's
  // allowed IPs may name; creates and configures the adapter, turns on
  // forwarding for a router member, starts the signal receive task and
  // waits until the signal stream is registered (or the engine context
  // ends), then starts the polling task. A failed step closes what the
  // earlier ones made (and puts forwarding back).
  Error Start();
  // Once, after a successful Start: puts forwarding back as Start found
  // it, empties the peer table (asking every connection to close), pauses
  // 500 ms and closes the adapter.
  Error Stop();
  // After Stop: ends the engine context and joins every task. Must not be
  // called from one of the engine's tasks.
  void Wait();

  // The servers every connection attempt uses, STUN first. The run loop
  // sets them before Start; a worker takes them as they are at each
  // attempt.
  void SetServers(std::vector<ice::URL> stuns, std::vector<ice::URL> turns)
      KELM_EXCLUDES(syncMsgMux);

  const EngineConfig& config() const { return config_; }
  const ContextPtr& ctx() const { return ctx_; }
  bool stopping() const { return stopping_.load(); }

 private:
  // Reaches the internals under the engine lock.
  friend class testing::EngineTestPeer;
  struct Worker;

  // The peer table.
  Error addNewPeer(const std::string& peerKey, const std::string& allowedIps)
      KELM_REQUIRES(syncMsgMux);
  Error removePeer(const std::string& peerKey) KELM_REQUIRES(syncMsgMux);
  Error removeAllPeers() KELM_REQUIRES(syncMsgMux);
  Result<std::shared_ptr<peer::Conn>> createPeerConn(const std::string& peerKey,
                                                     const std::string& allowedIps)
      KELM_REQUIRES(syncMsgMux);
  // Whether the table maps the key to this very connection.
  bool peerExists(const std::string& peerKey, const std::shared_ptr<peer::Conn>& conn)
      KELM_EXCLUDES(syncMsgMux);
  // A connection's worker: the pause before each attempt, then one round
  // of its checks and the attempt (its end pauses again, or ends the
  // worker).
  void pauseWorker(const std::shared_ptr<Worker>& w);
  void connWorker(const std::shared_ptr<Worker>& w) KELM_EXCLUDES(syncMsgMux);

  // One incoming signal message, from the signal receive task.
  Error handleSignalMessage(const signalexchange::Message& msg) KELM_EXCLUDES(syncMsgMux);

  // Starts the signal receive task and waits for the registered stream.
  Error receiveSignalEvents() KELM_REQUIRES(syncMsgMux);
  // Starts the management polling task and returns.
  Error receiveManagementEvents();

  // The failure of a Start step: closes what Start made, returns err.
  Error failStart(Error err) KELM_REQUIRES(syncMsgMux);
  void pollManagement(const std::string& body) KELM_EXCLUDES(syncMsgMux);
  void applyPeerList(const std::string& answerText) KELM_EXCLUDES(syncMsgMux);
  void applyUpdate(const std::string& answerText) KELM_EXCLUDES(syncMsgMux);
  std::vector<ice::URL> stunTurnLocked() const KELM_REQUIRES(syncMsgMux);
  // The management, signal, STUN and TURN hosts.
  std::vector<std::string> serverHostsLocked() const KELM_REQUIRES(syncMsgMux);
  void startWorker(const std::shared_ptr<peer::Conn>& conn, const std::string& peerKey);
  // The worker's end: it lets its share of the engine go, then leaves the
  // list, so that Wait sees it gone only once its share is.
  static void finishWorker(const std::shared_ptr<Worker>& w);
  // Whether a connection of peerKey other than conn (one that a "mod"
  // replaced) is still inside Open, so that its clean-up, which removes the
  // WireGuard peer of that key, is still to come.
  bool formerConnOpen(const std::string& peerKey, const peer::Conn* conn);
  // The workers that have not ended.
  size_t liveWorkers() const;
  // Until every worker has ended.
  void waitWorkers();

  const std::shared_ptr<signal::Client> signal_;
  const CancelFunc cancel_;
  const ContextPtr ctx_;
  const EngineConfig config_;

  // The engine lock.
  util::Mutex syncMsgMux;
  std::vector<ice::URL> STUNs KELM_GUARDED_BY(syncMsgMux);
  std::vector<ice::URL> TURNs KELM_GUARDED_BY(syncMsgMux);
  PeerTable peerConns_ KELM_GUARDED_BY(syncMsgMux);
  // None until Start.
  std::shared_ptr<iface::WGIface> wgInterface_ KELM_GUARDED_BY(syncMsgMux);
  // What the peers' allowed IPs may name; the host's part is taken at
  // Start.
  AllowedIPsFilter allowedIPs_ KELM_GUARDED_BY(syncMsgMux);
  // On for a router member from Start, put back at Stop.
  IPForwarding forwarding_ KELM_GUARDED_BY(syncMsgMux);
  // Set under the engine lock, read without it.
  std::atomic<bool> stopping_{false};

  // The connections that have a worker, so that a new connection of a key
  // waits for the former one's clean-up, and Wait for every worker's end;
  // shared with the workers, which use it after they let the engine go.
  // Its mutex is taken alone (also under the engine lock, by addNewPeer).
  struct Workers;
  static std::shared_ptr<Workers> NewWorkers();
  const std::shared_ptr<Workers> workers_;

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
