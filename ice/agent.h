// The ICE agent of one connection attempt (RFC 8445), with STUN and TURN.
//
// An agent gathers UDP candidates over IPv4 only (host, server-reflexive
// and relay, as configured; never multicast DNS names), hands each local
// candidate to its candidate handler as it is found (trickle), takes the
// remote peer's candidates one by one, and connects as the controlling side
// (Dial) or the controlled side (Accept). The connection that it gives
// carries datagrams over the selected candidate pair. A path that stops
// answering is reported as Failed (see docs/performance.md for how fast).
//
// Loopback and link-local addresses are of no use between two machines:
// the agent neither gathers nor pairs them unless AgentConfig asks for
// them (tests on one host do).
//
// Every agent of the process runs on one shared thread (detail/main_loop.h):
// timers, checks and received datagrams. An agent takes its share of that
// thread, and the ICE library's agent with its sockets and sources, only
// once it gathers or connects: until then it is its credentials, so an
// attempt that never gets that far costs the loop nothing. Handlers are called one at a
// time, on that thread or inside an agent call; they must not wait for
// anything the agent's callers hold and must not call the agent back.
// Once Close has returned no handler runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ice/candidate.h"
#include "ice/url.h"
#include "util/context.h"
#include "util/error.h"
#include "util/result.h"

namespace kelm::ice {

enum class ConnectionState { New, Checking, Connected, Completed, Failed, Disconnected, Closed };

// "New", "Checking", "Connected", "Completed", "Failed", "Disconnected",
// "Closed"; "Invalid" for any other value.
std::string ConnectionStateName(ConnectionState state);

// The shared error of reads, writes and calls on a closed agent or
// connection.
extern const Error ErrClosed;  // "the ICE agent is closed"

// An address of a connection: the network name and "ip:port".
struct Addr {
  std::string Network;
  std::string Address;
  std::string String() const { return Address; }
};

// One datagram to send.
struct Datagram {
  const uint8_t* data = nullptr;
  size_t len = 0;
};

// Takes the datagrams that a connection receives, on the ICE thread, one
// at a time and in the order they came. Neither call may wait.
class Receiver {
 public:
  virtual ~Receiver() = default;
  virtual void OnDatagram(const uint8_t* data, size_t len) = 0;
  // After a run of OnDatagram calls, before the ICE thread waits for more:
  // the moment to pass on what was collected.
  virtual void OnBurstEnd() {}
};

// A datagram connection over the selected candidate pair. Writes may come
// from any thread; they never wait, and what the ICE library cannot take
// at once is dropped.
class Conn {
 public:
  virtual ~Conn() = default;
  // Sends one datagram.
  virtual Result<size_t> Write(const uint8_t* data, size_t len) = 0;
  // Sends n datagrams, as few calls into the ICE library as it allows; how
  // many were sent (0 once the agent is closed).
  virtual size_t WriteBatch(const Datagram* datagrams, size_t n) = 0;
  // Installs the receiver of every datagram from now on (the last one, of up
  // to 1,500 bytes, that came before any receiver was installed is handed
  // over first); nullptr
  // removes it. Once this has returned, the previous receiver is not
  // called any more. Closing the agent removes the receiver too. The
  // receiver must outlive its installation.
  virtual void SetReceiver(Receiver* receiver) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // Closes the agent.
  virtual Error Close() = 0;
};

struct AgentConfig {
  // STUN and TURN servers. Server-reflexive candidates come from the first
  // stun server of the list and from every TURN allocation; relay candidates
  // from the turn and turns servers that carry a user name and password.
  std::vector<URL> Urls;
  std::vector<CandidateType> CandidateTypes{CandidateType::Host, CandidateType::ServerReflexive,
                                            CandidateType::Relay};
  // Called with each interface name; the agent uses the IPv4 addresses of
  // the interfaces for which it gives true. Empty: every interface.
  std::function<bool(const std::string&)> InterfaceFilter;
  // How long checking may go on without progress before the agent reports
  // Failed.
  std::chrono::milliseconds FailedTimeout{6000};
  // Gathers host candidates on loopback and link-local addresses too and
  // pairs remote ones there: for tests whose agents share one host. The
  // program never sets it.
  bool IncludeLocalOnlyAddresses = false;
};

class Agent {
 public:
  virtual ~Agent() = default;

  // Install before GatherCandidates. The candidate handler gets an empty
  // candidate when gathering has ended.
  virtual void OnCandidate(std::function<void(const std::optional<Candidate>&)> handler) = 0;
  virtual void OnConnectionStateChange(std::function<void(ConnectionState)> handler) = 0;
  virtual void OnSelectedCandidatePairChange(
      std::function<void(const Candidate& local, const Candidate& remote)> handler) = 0;

  // The local username fragment and password.
  virtual Result<std::pair<std::string, std::string>> GetLocalUserCredentials() = 0;

  // Starts gathering local candidates.
  virtual Error GatherCandidates() = 0;

  // Connects with the remote credentials, as the controlling (Dial) or the
  // controlled side (Accept), and gives the connection once a candidate
  // pair has been selected; an error when the agent fails, is closed or
  // ctx ends first. One of the two, once per agent.
  virtual Result<std::shared_ptr<Conn>> Dial(const ContextPtr& ctx, const std::string& remoteUfrag,
                                             const std::string& remotePwd) = 0;
  virtual Result<std::shared_ptr<Conn>> Accept(const ContextPtr& ctx,
                                               const std::string& remoteUfrag,
                                               const std::string& remotePwd) = 0;

  // Dial (controlling) or Accept without waiting: done gets what they
  // would give, once, on the ICE thread, inside this call, inside Close or
  // on the thread that ends ctx. It must not wait and must not call the
  // agent back.
  using Connected = std::function<void(Result<std::shared_ptr<Conn>>)>;
  virtual void Connect(const ContextPtr& ctx, bool controlling, const std::string& remoteUfrag,
                       const std::string& remotePwd, Connected done) = 0;

  virtual Result<CandidatePair> GetSelectedCandidatePair() = 0;

  // Adds one remote candidate (UDP over IPv4).
  virtual Error AddRemoteCandidate(const Candidate& candidate) = 0;

  // Ends the agent: the receiver and the handlers stop and the server
  // allocations are released (waiting a short while for the servers; an
  // answer that does not come in time lets the agent free its sockets
  // later, once libnice gives up on it). Closing again does nothing.
  virtual Error Close() = 0;
};

Result<std::shared_ptr<Agent>> NewAgent(AgentConfig config);

}  // namespace kelm::ice
