// The signal client over gRPC.
//
// One client lives for one connect attempt of the run loop. It keeps one
// ConnectStream stream open, registered under the own public key, to
// receive what other peers send to this one, and reopens it under a
// back-off of its own; every outgoing message is one unary Send call.
//
// Threads: Receive runs on the caller's task and calls the handler there;
// Send, Ready and the status readers may be called from any task at the
// same time. The gRPC library runs its own threads for the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "signal/client/client.h"
#include "signal/client/conn_state.h"
#include "util/backoff.h"
#include "util/context.h"
#include "util/key.h"
#include "util/mutex.h"
#include "util/rand.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace grpc {
class Channel;
}

namespace kelm::signal {

// The shared error of a client whose connection has been closed: "connection
// to signal has been shut down".
extern const Error ErrConnectionShutdown;

struct ClientOptions {
  // The random source of the receive back-off: called once per drawn wait
  // with the nominal interval of that draw, uniform in [0, 1).
  std::function<double(std::chrono::nanoseconds nominal)> BackOffRandom =
      [](std::chrono::nanoseconds) { return util::RandFloat64(); };
};

class GrpcClient final : public Client {
 public:
  ~GrpcClient() override;
  GrpcClient(const GrpcClient&) = delete;
  GrpcClient& operator=(const GrpcClient&) = delete;

  // Ends the connection: the open stream fails, the channel is released
  // once the calls in flight have returned, and from then on the state
  // reads SHUTDOWN, Ready is false and Receive ends at its next attempt.
  Error Close() override;
  Status GetStatus() override;
  bool Ready() override;
  Error Receive(MessageHandler handler) override;
  Error Send(const signalexchange::Message& msg) override;
  Error SendToStream(const signalexchange::EncryptedMessage& msg) override;
  bool StreamConnected() override;
  void WaitStreamConnected() override;

  // The connection's state; SHUTDOWN once closed.
  ConnState State();

 private:
  struct Connection;
  struct Stream;
  friend Result<std::shared_ptr<GrpcClient>> NewClient(const ContextPtr& ctx,
                                                       const std::string& addr,
                                                       const util::Key& key, bool tlsEnabled,
                                                       ClientOptions options);

  GrpcClient(ContextPtr ctx, const util::Key& key, std::shared_ptr<Connection> conn,
             ClientOptions options);

  Error streamAttempt(const MessageHandler& handler, util::ExponentialBackOff& backoff);
  void waitStateChange(ConnState from);
  Result<std::shared_ptr<Stream>> connect(const ContextPtr& attemptCtx, const std::string& key);
  Error receive(Stream& stream, const MessageHandler& handler);

  void notifyStreamDisconnected() KELM_EXCLUDES(mux_);
  void notifyStreamConnected() KELM_EXCLUDES(mux_);
  ContextPtr getStreamStatusChan() KELM_REQUIRES(mux_);

  // The own private key; its public key text names this peer.
  const util::Key key_;
  // The channel and its stub; empty once closed. Every call holds a share,
  // so the channel goes when the last call in flight has returned.
  std::atomic<std::shared_ptr<Connection>> conn_;
  // Bounds the receive loop, its back-off, every stream and
  // WaitStreamConnected.
  const ContextPtr ctx_;
  // A child of ctx_ that Close ends, which cancels the attempt in progress.
  ContextPtr life_;
  CancelFunc close_;

  const ClientOptions options_;

  // Never held across a wait or a network call, and no other lock is taken
  // under it.
  util::Mutex mux_;
  std::shared_ptr<Stream> stream_ KELM_GUARDED_BY(mux_);
  // The one-shot notification of a registered stream: a child of ctx_ that
  // the next registration cancels, so a waiter also wakes when ctx_ ends.
  std::optional<std::pair<ContextPtr, CancelFunc>> connected_ch_ KELM_GUARDED_BY(mux_);
  Status status_ KELM_GUARDED_BY(mux_) = StatusDisconnected;
};

// Dials addr ("host:port") for at most 5 s and makes a client bound to ctx.
// Without tlsEnabled the transport has no security; with it, TLS verified
// against the system's trust store.
Result<std::shared_ptr<GrpcClient>> NewClient(const ContextPtr& ctx, const std::string& addr,
                                              const util::Key& key, bool tlsEnabled,
                                              ClientOptions options = {});

}  // namespace kelm::signal
