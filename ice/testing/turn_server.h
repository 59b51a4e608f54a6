// A real STUN and TURN server for tests: the system's turnserver in a
// network namespace of the test's own, ended and reaped when the object
// goes.
#pragma once

#include <memory>
#include <string>

#include <vector>

#include "cmd/child_process.h"
#include "tests/net/netns.h"
#include "util/result.h"

namespace kelm::ice::testing {

class TurnServer {
 public:
  // Starts the server at its defaults (so it relays to no loopback
  // address) inside a network namespace, listening on every address of
  // listen (UDP and TCP) and relaying from relay, with one long-term user,
  // and waits until it answers a STUN request.
  static Result<std::unique_ptr<TurnServer>> StartIn(const testnet::NetNs& ns,
                                                     const std::vector<std::string>& listen,
                                                     const std::string& relay, int port,
                                                     const std::string& user,
                                                     const std::string& password);
  ~TurnServer();

  const std::string& ip() const { return ip_; }
  int port() const { return port_; }

 private:
  TurnServer() = default;
  std::string ip_;
  int port_ = 0;
  std::unique_ptr<cmd::ChildProcess> child_;
};

// Sends STUN binding requests to ip:port until one is answered or the time
// runs out. Call it from a thread in the server's namespace.
bool StunAnswers(const std::string& ip, int port, int timeout_ms);

}  // namespace kelm::ice::testing
