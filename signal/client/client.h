// The signal client as the engine holds it.
#pragma once

#include <functional>
#include <string>

#include "signal/proto/signalexchange.h"
#include "util/error.h"

namespace kelm::signal {

// Whether a receive stream is registered with the signal service.
using Status = std::string;
inline const Status StatusConnected = "Connected";
inline const Status StatusDisconnected = "Disconnected";

// Called with every received message that opened, one at a time on the
// task that runs Receive.
using MessageHandler = std::function<Error(const signalexchange::Message&)>;

class Client {
 public:
  virtual ~Client() = default;

  // Closes the connection to the signal service for good.
  virtual Error Close() = 0;
  virtual Status GetStatus() = 0;
  // Whether a message can be sent now.
  virtual bool Ready() = 0;
  // Receives on a registered stream, reconnecting under back-off, and
  // hands every message to handler; returns only with an error.
  virtual Error Receive(MessageHandler handler) = 0;
  // Seals and sends one message.
  virtual Error Send(const signalexchange::Message& msg) = 0;
  // Sends an already sealed message on the open stream.
  virtual Error SendToStream(const signalexchange::EncryptedMessage& msg) = 0;
  virtual bool StreamConnected() = 0;
  // Returns once a stream is registered or the client's context has ended.
  virtual void WaitStreamConnected() = 0;
};

}  // namespace kelm::signal
