// The ways a connection attempt ends that callers tell apart.
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"

namespace kelm::peer {

// Ends an attempt whose Open got no remote offer or answer within the configured time. timeout is
// that time, and peer is the remote key, as it shows in the message.
class ConnectionTimeoutError : public ErrorBase {
 public:
  ConnectionTimeoutError(std::string p, std::chrono::nanoseconds t)
      : peer(std::move(p)), timeout(t) {}
  std::string Message() const override;
  std::string peer;
  std::chrono::nanoseconds timeout;
};

// What Open returns once a close request or Abandon has ended the attempt; callers tell it from
// the other endings with As<ConnectionClosedError>.
class ConnectionClosedError : public ErrorBase {
 public:
  explicit ConnectionClosedError(std::string p) : peer(std::move(p)) {}
  std::string Message() const override;
  std::string peer;
};

class ConnectionDisconnectedError : public ErrorBase {
 public:
  explicit ConnectionDisconnectedError(std::string p) : peer(std::move(p)) {}
  std::string Message() const override;
  std::string peer;
};

// Returned by Close when the request takes no effect, such as when no attempt is waiting or ICE is
// already connecting.
class ConnectionAlreadyClosedError : public ErrorBase {
 public:
  explicit ConnectionAlreadyClosedError(std::string p) : peer(std::move(p)) {}
  std::string Message() const override;
  std::string peer;
};

Error NewConnectionTimeoutError(const std::string& peer, std::chrono::nanoseconds timeout);
Error NewConnectionClosedError(const std::string& peer);
Error NewConnectionDisconnectedError(const std::string& peer);
Error NewConnectionAlreadyClosed(const std::string& peer);

}  // namespace kelm::peer
