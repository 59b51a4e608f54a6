// Helpers for the engine's and the run loop's tests: the log in a file of
// the test's own, waiting for a condition, a remote peer on the signal
// service, and an engine with its context.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/engine.h"
#include "signal/client/grpc_client.h"
#include "tests/support/devserver.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "util/context.h"
#include "util/key.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::internal::testing {

using namespace std::chrono_literals;

using testsupport::Eventually;

// The process's log at debug level, in a file of its own while the object
// lives.
class LogFile {
 public:
  LogFile();
  ~LogFile();
  std::string Text() const;
  // Whether a line of the level carries exactly this message.
  bool Has(const std::string& level, const std::string& msg) const;
  bool WaitFor(const std::string& level, const std::string& msg,
               std::chrono::milliseconds timeout = 20s) const;
  // How many lines carry the message at the level.
  size_t Count(const std::string& level, const std::string& msg) const;

 private:
  testsupport::TempDir dir_;
  std::string path_;
};

// A peer on the signal service that takes every message sent to it.
class RemotePeer {
 public:
  // Registers a stream for a fresh key at addr ("host:port").
  static std::unique_ptr<RemotePeer> Connect(const std::string& addr);
  ~RemotePeer();

  const util::Key& key() const { return key_; }
  std::string PublicKey() const { return key_.PublicKey().String(); }
  // The next message, or none within timeout.
  std::optional<signalexchange::Message> Next(std::chrono::milliseconds timeout = 20s)
      KELM_EXCLUDES(mu_);
  // Sends msg through the signal service, as this peer.
  Error Send(const signalexchange::Message& msg) { return client_->Send(msg); }

 private:
  RemotePeer() = default;
  util::Key key_;
  std::pair<ContextPtr, CancelFunc> ctx_;
  std::shared_ptr<signal::GrpcClient> client_;
  std::thread receiver_;
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<signalexchange::Message> inbox_ KELM_GUARDED_BY(mu_);
};

// An engine for tests, with a status holder in its context.
struct TestEngine {
  std::shared_ptr<Engine> engine;
  ContextPtr ctx;
  CancelFunc cancel;
  std::shared_ptr<signal::GrpcClient> signal;

  // Stops the engine unless that was done, and joins its tasks.
  ~TestEngine();
};

// A signal client connected to addr under key, bound to ctx.
std::shared_ptr<signal::GrpcClient> SignalClient(const ContextPtr& ctx, const std::string& addr,
                                                 const util::Key& key);

// An engine whose signal client is connected to signalAddr; with closed,
// the client is closed at once, so it is never ready.
std::unique_ptr<TestEngine> MakeEngine(const std::string& signalAddr, EngineConfig config,
                                       bool closed = false);

// Registers the public key of priv with the development server under the
// setup key; the public key text.
std::string Register(const testsupport::DevServer& server, const util::Key& priv,
                     const std::string& setupKey = "K1");

// Settings for an engine that Start is not called on.
EngineConfig PlainConfig();

}  // namespace kelm::internal::testing
