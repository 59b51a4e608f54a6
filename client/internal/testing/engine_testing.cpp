/*
 * Gives engine tests a log file to search, a remote peer whose incoming signal messages queue up
 * for the test, and a TestEngine whose context carries a status holder. RemotePeer::Connect starts
 * a receiver thread that pushes each message into the inbox under mu_ and wakes Next through cv_.
 * The destructor cancels the peer's context before joining that thread. MakeEngine builds the
 * context, then the signal client, then the engine. ~TestEngine stops and waits on the engine
 * before it closes the client.
 */
#include "client/internal/testing/engine_testing.h"

#include <gtest/gtest.h>

#include "client/internal/management.h"
#include "client/internal/status.h"
#include "util/log.h"

namespace kelm::internal::testing {

// InitLog returns an error, so false here means the log now goes to the file.
LogFile::LogFile() : path_(dir_.Path("client.log")) { EXPECT_FALSE(log::InitLog("debug", path_)); }

LogFile::~LogFile() { log::Shutdown(); }

std::string LogFile::Text() const { return testsupport::ReadFile(path_); }

size_t LogFile::Count(const std::string& level, const std::string& msg) const {
  const std::string text = Text();
  // The trailing space ends the match where the message ends, so a longer message that only starts
  // with msg is not counted.
  const std::string what = "level=" + level + " msg=" + log::QuoteValue(msg) + " ";
  size_t n = 0;
  // Each search starts one past the previous hit, so every occurrence is counted, overlapping ones
  // included.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

bool LogFile::Has(const std::string& level, const std::string& msg) const {
  return Count(level, msg) > 0;
}

bool LogFile::WaitFor(const std::string& level, const std::string& msg,
                      std::chrono::milliseconds timeout) const {
  return Eventually([&] { return Has(level, msg); }, timeout);
}

std::shared_ptr<signal::GrpcClient> SignalClient(const ContextPtr& ctx, const std::string& addr,
                                                 const util::Key& key) {
  auto client = signal::NewClient(ctx, addr, key, false);
  EXPECT_TRUE(client.ok()) << client.error().Message();
  // On failure the test is already marked failed, and callers get null, which they pass on as
  // their own failure.
  return client.ok() ? *client : nullptr;
}

std::unique_ptr<RemotePeer> RemotePeer::Connect(const std::string& addr) {
  std::unique_ptr<RemotePeer> p(new RemotePeer());
  p->key_ = util::GeneratePrivateKey();
  p->ctx_ = WithCancel(Background());
  p->client_ = SignalClient(p->ctx_.first, addr, p->key_);
  if (!p->client_) return nullptr;
  // The thread holds a raw pointer; the destructor joins it before the members are destroyed,
  // which keeps that pointer valid.
  p->receiver_ = std::thread([raw = p.get()] {
    (void)raw->client_->Receive([raw](const signalexchange::Message& m) {
      util::MutexLock l(raw->mu_);
      raw->inbox_.push_back(m);
      raw->cv_.NotifyAll();
      return Error();
    });
  });
  // Connect returns only after the stream is connected, so messages sent to this peer afterwards
  // reach an open stream.
  p->client_->WaitStreamConnected();
  return p;
}

RemotePeer::~RemotePeer() {
  // The context is cancelled before the join, because the join waits for Receive to return.
  ctx_.second();
  if (receiver_.joinable()) receiver_.join();
  if (client_) (void)client_->Close();
}

std::optional<signalexchange::Message> RemotePeer::Next(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  util::MutexLock l(mu_);
  // The loop also covers wakeups with an empty inbox; a timed-out wait ends it, and the check
  // below then finds the inbox empty.
  while (inbox_.empty() && cv_.WaitUntil(mu_, deadline) == std::cv_status::no_timeout) {
  }
  if (inbox_.empty()) return std::nullopt;
  signalexchange::Message m = inbox_.front();
  inbox_.pop_front();
  return m;
}

TestEngine::~TestEngine() {
  if (engine) {
    // A test that already stopped the engine skips a second Stop and only waits for its tasks.
    if (!engine->stopping()) {
      EXPECT_FALSE(engine->Stop());
    }
    engine->Wait();
  }
  if (signal) (void)signal->Close();
}

std::unique_ptr<TestEngine> MakeEngine(const std::string& signalAddr, EngineConfig config,
                                       bool closed) {
  auto t = std::make_unique<TestEngine>();
  // The holder sits beneath the cancel layer, so the engine's context and the one the test cancels
  // share one holder.
  auto [ctx, cancel] = WithCancel(CtxInitState(Background()));
  t->ctx = ctx;
  t->cancel = cancel;
  t->signal = SignalClient(ctx, signalAddr, config.WgPrivateKey);
  if (!t->signal) return nullptr;
  // A client closed here never becomes ready, which lets tests run the engine with no usable
  // signal stream.
  if (closed) (void)t->signal->Close();
  t->engine = NewEngine(t->signal, cancel, ctx, std::move(config));
  return t;
}

std::string Register(const testsupport::DevServer& server, const util::Key& priv,
                     const std::string& setupKey) {
  std::string pub = priv.PublicKey().String();
  auto body = RequestBody({{"hostname", "h"},
                           {"os", "o"},
                           {"pubkey", pub},
                           {"setupkey", setupKey},
                           {"version", "v1.2"}});
  auto answer = HttpPost(RegisterURL(server.address()), *body);
  // The registration counts only if the answer holds an "addr" member; otherwise the answer body
  // or the error text goes into the failure message.
  EXPECT_TRUE(answer.ok() && answer->find("\"addr\"") != std::string::npos)
      << (answer.ok() ? *answer : answer.error().Message());
  return pub;
}

EngineConfig PlainConfig() {
  EngineConfig c;
  c.WgPort = 51820;
  c.WgIfaceName = "wt-never";
  c.WgAddr = "100.100.0.1/24";
  c.ServerAddr = "127.0.0.1";
  c.WgPrivateKey = util::GeneratePrivateKey();
  return c;
}

}  // namespace kelm::internal::testing
