/*
 * Turns each connection error into its text and wraps new ones in Error through MakeError, so
 * callers can match the kind with As<T> and still print Message().
 */
#include "client/internal/peer/error.h"

#include "util/format.h"

namespace kelm::peer {

std::string ConnectionTimeoutError::Message() const {
  // DurationString gives the shortest form of the time-out: 37500 ms reads "37.5s" and 30 s reads
  // "30s".
  return util::Sprintf("connection to peer %s timed out after %s", peer,
                       util::DurationString(timeout));
}
std::string ConnectionClosedError::Message() const {
  return util::Sprintf("connection to peer %s has been closed", peer);
}
std::string ConnectionDisconnectedError::Message() const {
  return util::Sprintf("disconnected from peer %s", peer);
}
std::string ConnectionAlreadyClosedError::Message() const {
  return util::Sprintf("connection to peer %s has been already closed", peer);
}

Error NewConnectionTimeoutError(const std::string& peer, std::chrono::nanoseconds timeout) {
  return MakeError<ConnectionTimeoutError>(peer, timeout);
}
Error NewConnectionClosedError(const std::string& peer) {
  return MakeError<ConnectionClosedError>(peer);
}
Error NewConnectionDisconnectedError(const std::string& peer) {
  return MakeError<ConnectionDisconnectedError>(peer);
}
// Callers match what this returns with As<ConnectionAlreadyClosedError>.
Error NewConnectionAlreadyClosed(const std::string& peer) {
  return MakeError<ConnectionAlreadyClosedError>(peer);
}

}  // namespace kelm::peer
