// The ICE agent of one connection attempt (RFC 8445), with STUN and TURN.
//
// An agent gathers UDP candidates over IPv4 only (host, server-reflexive
// and relay, as configured; never multicast DNS names), hands each local
// candidate to its candidate handler as it is found (trickle), takes the
// remote peer's candidates one by one, and connects as the controlling side
// (Dial) or the controlled side (Accept). The connection that it gives
// carries datagrams over the selected candidate pair. A path that stops
// answering is reported as Failed within about ten seconds.
//
// Handlers are called one at a time, on the agent's own threads or inside
// an agent call; they must not wait for anything the agent's callers hold
// and must not call the agent back. Once Close has returned no handler runs.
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

// A datagram connection over the selected candidate pair. One reader and
// one writer may use it at the same time.
class Conn {
 public:
  virtual ~Conn() = default;
  // Waits for one datagram and copies it into buf; the byte count, or an
  // error (ErrClosed once the agent is closed).
  virtual Result<size_t> Read(uint8_t* buf, size_t len) = 0;
  // Sends one datagram.
  virtual Result<size_t> Write(const uint8_t* data, size_t len) = 0;
  virtual Addr LocalAddr() const = 0;
  virtual Addr RemoteAddr() const = 0;
  // Closes the agent, which ends pending reads.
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

  virtual Result<CandidatePair> GetSelectedCandidatePair() = 0;

  // Adds one remote candidate (UDP over IPv4).
  virtual Error AddRemoteCandidate(const Candidate& candidate) = 0;

  // Ends the agent: pending reads end, handlers stop, sockets and server
  // allocations are released and the agent's threads are joined. Closing
  // again does nothing.
  virtual Error Close() = 0;
};

Result<std::shared_ptr<Agent>> NewAgent(AgentConfig config);

}  // namespace kelm::ice
