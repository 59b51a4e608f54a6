// The development signal service: signalexchange.SignalExchange for tests
// and the demo.
//
// A ConnectStream call registers its stream under the caller's
// "x-kelm-peer-id" (a newer stream of the same peer replaces and ends the
// older one) and answers with the header "x-kelm-peer-registered". Every
// message, whether it comes by Send or on a stream, goes to the stream
// registered under its remoteKey; a message for a peer without a stream is
// dropped and Send still succeeds, as a message to a peer that is not
// online yet is not the sender's failure.
//
// Threads: the gRPC library's own, which Stop ends and joins.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "util/result.h"

namespace grpc {
class Server;
}

namespace kelm::devserver {

class SignalServer {
 public:
  struct Options {
    // Off: streams are answered with a header that lacks the registration,
    // as a faulty service would.
    bool registration_header = true;
  };

  // Serves on address ("host:port"; port 0 picks a free one).
  static Result<std::unique_ptr<SignalServer>> Start(const std::string& address, Options options);
  static Result<std::unique_ptr<SignalServer>> Start(const std::string& address) {
    return Start(address, Options{});
  }

  ~SignalServer();
  SignalServer(const SignalServer&) = delete;
  SignalServer& operator=(const SignalServer&) = delete;

  // Ends every stream as unavailable, stops serving and joins the server's
  // threads. The port is free again afterwards.
  void Stop();

  // "host:port" with the port actually bound.
  const std::string& address() const { return address_; }
  int port() const { return port_; }

  // Applies to streams opened from now on.
  void SetRegistrationHeader(bool send);

  // Ends every open stream normally, as a server that closes them would;
  // the service goes on serving.
  void CloseAllStreams();

  // The number of registered streams.
  size_t StreamCount() const;

  class Service;

 private:
  SignalServer() = default;

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  std::string address_;
  int port_ = 0;
};

}  // namespace kelm::devserver
