// The signal client against the real development signal service on a
// loopback address of this test's own.
#include "signal/client/grpc_client.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "encryption/encryption.h"
#include "signal/client/credential.h"
#include "signal/client/seal.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback.h"
#include "tools/devserver/signal_server.h"
#include "util/log.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::signal {
namespace {

using namespace std::chrono_literals;
using devserver::SignalServer;
using signalexchange::Body;
using signalexchange::EncryptedMessage;
using signalexchange::Message;

// The development signal service listens on this port in these tests; the dial test uses it too,
// with no service started, and expects nothing to answer there.
constexpr int kPort = 10000;

// Every line the test logs, at debug level, taken from the standard error
// stream.
class LogCapture {
 public:
  // Logging is set up for the console before standard error is captured, so every line the client
  // logs from here on lands in the capture; InitLog returns an empty Error on success.
  LogCapture() {
    EXPECT_FALSE(log::InitLog("debug", "console"));
    testing::internal::CaptureStderr();
  }
  // Ends the capture even when a failed ASSERT returned early, so standard error is not left
  // redirected for the next test.
  ~LogCapture() {
    if (!taken_) testing::internal::GetCapturedStderr();
  }
  // Ends the capture and returns everything logged since construction; call it at most once.
  std::string Take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

// Logs are key=value lines, so the message is searched in the quoted form QuoteValue gives it,
// right after the level; a message with spaces only matches in that form.
bool HasLine(const std::string& log, const std::string& level, const std::string& msg) {
  return log.find("level=" + level + " msg=" + log::QuoteValue(msg)) != std::string::npos;
}

using testsupport::Eventually;

// Filled by the receive task through the handler and drained by the test task, so every access
// takes the lock.
class Inbox {
 public:
  void Push(const Message& m) {
    util::MutexLock lock(mu_);
    q_.push_back(m);
    cv_.NotifyAll();
  }
  // Blocks until a message is queued or the timeout passes; nullopt means nothing arrived in time.
  std::optional<Message> Pop(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    util::MutexLock lock(mu_);
    // A wake-up without a message, spurious or not, loops back; a timeout leaves the loop and the
    // empty check below decides.
    while (q_.empty() && cv_.WaitUntil(mu_, deadline) == std::cv_status::no_timeout) {
    }
    if (q_.empty()) return std::nullopt;
    Message m = q_.front();
    q_.pop_front();
    return m;
  }
  size_t size() {
    util::MutexLock lock(mu_);
    return q_.size();
  }

 private:
  util::Mutex mu_;
  util::CondVar cv_;
  std::deque<Message> q_ KELM_GUARDED_BY(mu_);
};

// One peer: its key, its client bound to a context of its own, and the
// task that runs Receive. The peer's end cancels that context and joins
// the task.
struct Peer {
  util::Key key = util::GeneratePrivateKey();
  // The client is bound to this context, so cancelling it through the second member ends Receive
  // and the open stream.
  std::pair<ContextPtr, CancelFunc> ctx = WithCancel(Background());
  std::shared_ptr<GrpcClient> client;
  Inbox inbox;
  // Optional; while empty the handler accepts every message.
  std::function<Error(const Message&)> handler_error;
  std::thread receiver;
  // Written by the receiver thread and read only after that thread is joined.
  Error result;

  // Cancel first: Receive blocks until its context ends, so joining without it would hang.
  ~Peer() {
    ctx.second();
    if (receiver.joinable()) receiver.join();
  }
  std::string pub() const { return key.PublicKey().String(); }

  // Plain transport without TLS; a failed dial is recorded as a non-fatal failure and returns
  // false, so the caller's ASSERT stops the test.
  bool Connect(const std::string& addr, ClientOptions options = {}) {
    auto c = NewClient(ctx.first, addr, key, false, std::move(options));
    if (!c) {
      ADD_FAILURE() << "NewClient: " << c.error().Message();
      return false;
    }
    client = *c;
    return true;
  }
  // Receive blocks for the client's whole life, so it runs on its own thread; the message is
  // queued before handler_error is asked, so a refused message still reaches the inbox.
  void StartReceive() {
    receiver = std::thread([this] {
      result = client->Receive([this](const Message& m) {
        inbox.Push(m);
        return handler_error ? handler_error(m) : Error();
      });
    });
  }
  // Only valid after StartReceive; returns the error that ended Receive.
  Error Join() {
    receiver.join();
    return result;
  }
};

class SignalClientTest : public testing::Test {
 protected:
  // Returns null when the service cannot start, so the caller's ASSERT_TRUE(server) stops the
  // test.
  std::unique_ptr<SignalServer> StartServer(SignalServer::Options options = {}) {
    auto s = SignalServer::Start(addr_, options);
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  const std::string ip_ = testsupport::LoopbackIp();
  const std::string addr_ = ip_ + ":" + std::to_string(kPort);
};

// A plain, unsealed message from the sender's public key to the given key text.
Message Candidate(const Peer& from, const std::string& to, const std::string& payload) {
  Message m;
  m.set_key(from.pub());
  m.set_remotekey(to);
  m.mutable_body()->set_type(Body::CANDIDATE);
  m.mutable_body()->set_payload(payload);
  return m;
}

// Searches the private key's text form anywhere in the log.
void ExpectNoPrivateKey(const std::string& log, std::initializer_list<const Peer*> peers) {
  for (const Peer* p : peers) {
    EXPECT_EQ(log.find(p->key.String()), std::string::npos) << "a private key reached the log";
  }
}

// The established TCP connections of this machine to ip:port, over IPv4
// sockets or IPv4-mapped IPv6 ones.
int EstablishedTo(const std::string& ip, int port) {
  // inet_pton writes the address in network byte order into s_addr.
  in_addr a{};
  inet_pton(AF_INET, ip.c_str(), &a);
  // The tables show an address as the hex of its 32-bit words in host
  // order, and the port in hex.
  char v4[32];
  std::snprintf(v4, sizeof v4, "%08X:%04X", a.s_addr, static_cast<unsigned>(port));
  const std::string want4 = v4;
  // The IPv4-mapped IPv6 form: three words whose host-order hex reads 0, 0 and FFFF0000, then the
  // IPv4 word.
  const std::string want6 = "0000000000000000FFFF0000" + want4;
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // Skips the header line of the table.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state;
      // The first four columns are slot, local address, remote address and state; state 01 is an
      // established connection.
      fields >> sl >> local >> remote >> state;
      if ((remote == want4 || remote == want6) && state == "01") ++n;
    }
  }
  return n;
}

TEST_F(SignalClientTest, TwoClientsExchangeSealedMessagesAndEndWithTheirContext) {
  LogCapture logs;
  auto server = StartServer();
  ASSERT_TRUE(server);
  Peer a, b;
  ASSERT_TRUE(a.Connect(addr_) && b.Connect(addr_));
  // Right after the dial the channel is ready, but no stream is registered yet, so the status
  // still reads Disconnected.
  EXPECT_EQ(a.client->GetStatus(), "Disconnected");
  EXPECT_TRUE(a.client->Ready());

  auto sealed = encryptMessage(Candidate(a, b.pub(), "on the stream"), a.key);
  ASSERT_TRUE(sealed.ok());
  // SendToStream needs the stream that Receive opens; the expected text is the client's error
  // verbatim.
  EXPECT_EQ(a.client->SendToStream(*sealed).Message(),
            "connection to the Signal Exchnage has not been established yet. Please call "
            "GrpcClient.Receive before sending messages");

  a.StartReceive();
  b.StartReceive();
  a.client->WaitStreamConnected();
  b.client->WaitStreamConnected();
  EXPECT_TRUE(a.client->StreamConnected());
  EXPECT_EQ(b.client->GetStatus(), "Connected");

  Message offer = MarshalCredential(a.key, 51820, b.key.PublicKey(), {"ufa", "pwa"}, Body::OFFER);
  // Send takes a plain message; b receives it byte for byte, so sealing and opening keep every
  // field.
  ASSERT_FALSE(a.client->Send(offer));
  auto got = b.inbox.Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SerializeAsString(), offer.SerializeAsString());

  Message answer = MarshalCredential(b.key, 0, a.key.PublicKey(), {"ufb", "pwb"}, Body::ANSWER);
  ASSERT_FALSE(b.client->Send(answer));
  got = a.inbox.Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->SerializeAsString(), answer.SerializeAsString());

  // SendToStream takes an already sealed message; b opens it and sees the payload.
  ASSERT_FALSE(a.client->SendToStream(*sealed));
  got = b.inbox.Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body().payload(), "on the stream");

  // Ending the context ends the open stream at once and Receive with it.
  a.ctx.second();
  EXPECT_EQ(a.Join(), ErrCanceled);

  std::string log = logs.Take();
  // The log checks run after Take, which ends the capture.
  EXPECT_TRUE(HasLine(log, "debug", "connected to Signal Service: " + addr_)) << log;
  EXPECT_TRUE(HasLine(log, "info", "connected to the Signal Service stream")) << log;
  EXPECT_TRUE(
      HasLine(log, "debug", "received a new message from Peer [fingerprint: " + b.pub() + "]"))
      << log;
  EXPECT_TRUE(HasLine(log, "debug", "stream canceled (usually indicates shutdown)")) << log;
  EXPECT_TRUE(HasLine(log, "error",
                      "exiting the Signal service connection retry loop due to the unrecoverable "
                      "error: context canceled"))
      << log;
  ExpectNoPrivateKey(log, {&a, &b});
}

TEST_F(SignalClientTest, StreamSurvivesAServiceRestart) {
  LogCapture logs;
  auto server = StartServer();
  ASSERT_TRUE(server);
  Peer a, b;
  ASSERT_TRUE(a.Connect(addr_) && b.Connect(addr_));
  a.StartReceive();
  b.StartReceive();
  a.client->WaitStreamConnected();
  b.client->WaitStreamConnected();

  server->Stop();
  server = StartServer();
  ASSERT_TRUE(server);
  // Both clients re-register on their own back-off once the new service is up on the same address.
  ASSERT_TRUE(Eventually([&] { return server->StreamCount() == 2; }))
      << "the streams did not come back";

  // The stream registered again under b's key carries the message.
  ASSERT_FALSE(a.client->Send(Candidate(a, b.pub(), "after the restart")));
  auto got = b.inbox.Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body().payload(), "after the restart");

  std::string log = logs.Take();
  EXPECT_TRUE(HasLine(log, "debug", "Signal Service is unavailable")) << log;
  EXPECT_TRUE(HasLine(log, "warning",
                      "disconnected from the Signal service but will retry silently. Reason: rpc "
                      "error: code = Unavailable desc = the signal service stopped"))
      << log;
}

// The nominal interval of every wait that the receive loop draws, while
// the service first withholds the registration, then registers the stream
// and closes it, then withholds the registration again. The random source
// answers 0, so no wait lasts any time.
TEST_F(SignalClientTest, BackOffGrowsUntilRegistrationAndRestartsAfterARegisteredStreamBroke) {
  LogCapture logs;
  // Without the registration header, every stream attempt fails before registering and draws a
  // wait.
  auto server = StartServer({.registration_header = false});
  ASSERT_TRUE(server);
  Peer a;
  // A local: clang checks the guards of fields and globals only.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> nominal;
  std::vector<Status> status;
  ClientOptions options;
  // Records each draw's nominal interval and the status at that moment; the draw count also steers
  // the service and ends the run.
  options.BackOffRandom = [&](std::chrono::nanoseconds n) {
    std::lock_guard lock(mu);
    nominal.push_back(n);
    status.push_back(a.client->GetStatus());
    // After the seventh wait the next attempt registers, which releases WaitStreamConnected below.
    if (nominal.size() == 7) server->SetRegistrationHeader(true);
    if (nominal.size() == 8) server->SetRegistrationHeader(false);
    // The ninth draw cancels the context, so Receive returns ErrCanceled after it.
    if (nominal.size() == 9) a.ctx.second();
    return 0.0;
  };
  ASSERT_TRUE(a.Connect(addr_, std::move(options)));
  a.StartReceive();
  a.client->WaitStreamConnected();
  {
    std::lock_guard lock(mu);
    // Exactly seven refused attempts came before the registration.
    EXPECT_EQ(nominal.size(), 7u);
  }
  // Breaking the registered stream forces the eighth draw; the service refuses again from then on.
  server->CloseAllStreams();
  EXPECT_EQ(a.Join(), ErrCanceled);

  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // Each interval is the previous one times 1.7, capped at 10 s: 800, 1360, 2312, 3930.4, 6681.68
  // ms, then 11358.856 capped to 10000. After the broken stream the draw still reads 10 s and the
  // next starts over at 800 ms; the refusal that follows does not reset, giving 1360.
  const std::vector<std::chrono::nanoseconds> want = {
      milliseconds(800),     milliseconds(1360),    milliseconds(2312),
      microseconds(3930400), microseconds(6681680), milliseconds(10000),
      milliseconds(10000),  // registered, then closed by the service: reset
      milliseconds(800),    // registration refused again: no reset
      milliseconds(1360)};
  EXPECT_EQ(nominal, want);
  // No stream had registered before any of the first seven draws.
  for (size_t i = 0; i < 7 && i < status.size(); ++i) {
    EXPECT_EQ(status[i], "Disconnected") << "draw " << i;
  }
  ASSERT_EQ(status.size(), 9u);
  EXPECT_EQ(status[7], "Connected") << "a broken stream reads Connected until the next attempt";

  std::string log = logs.Take();
  EXPECT_TRUE(
      HasLine(log, "warning",
              "disconnected from the Signal Exchange due to an error: didn't receive a "
              "registration header from the Signal server whille connecting to the streams"))
      << log;
  EXPECT_TRUE(HasLine(log, "debug", "Signal Service stream closed by server")) << log;
  EXPECT_TRUE(HasLine(log, "warning",
                      "disconnected from the Signal service but will retry silently. Reason: EOF"))
      << log;
  EXPECT_TRUE(HasLine(log, "debug", "signal connection state READY")) << log;
}

TEST_F(SignalClientTest, WaitStreamConnectedWakesEarlierWaitersAndEndsWithTheContext) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Peer a;
  ASSERT_TRUE(a.Connect(addr_));

  // entered shows that both threads started; woke counts those that returned from the wait.
  std::atomic<int> entered = 0, woke = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      ++entered;
      a.client->WaitStreamConnected();
      ++woke;
    });
  }
  ASSERT_TRUE(Eventually([&] { return entered == 2; }));
  std::this_thread::sleep_for(100ms);  // let both reach their wait
  EXPECT_EQ(woke, 0) << "no stream is registered yet";
  a.StartReceive();
  // One registration wakes every earlier waiter, not only one.
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woke, 2);
  a.client->WaitStreamConnected();  // after the registration: at once

  // A client whose stream never registers: its waiter returns when the
  // context ends, and so does every later call.
  Peer c;
  ASSERT_TRUE(c.Connect(addr_));
  std::thread waiter([&] { c.client->WaitStreamConnected(); });
  std::this_thread::sleep_for(100ms);
  c.ctx.second();
  waiter.join();
  // With the context ended, the wait returns at once.
  c.client->WaitStreamConnected();
  EXPECT_EQ(c.client->GetStatus(), "Disconnected");
}

TEST_F(SignalClientTest, CloseEndsReceiveAndReleasesTheConnection) {
  LogCapture logs;
  auto server = StartServer();
  ASSERT_TRUE(server);
  Peer a;
  ASSERT_TRUE(a.Connect(addr_));
  a.StartReceive();
  a.client->WaitStreamConnected();
  // gRPC may hold more than one connection for a moment; what matters is
  // that all of them go once the client is closed.
  EXPECT_GE(EstablishedTo(ip_, kPort), 1);

  // The first Close succeeds; Receive then ends with the shared shutdown error rather than a
  // cancellation.
  ASSERT_FALSE(a.client->Close());
  Error err = a.Join();
  EXPECT_EQ(err, ErrConnectionShutdown);
  EXPECT_EQ(err.Message(), "connection to signal has been shut down");
  EXPECT_EQ(a.client->State(), ConnState::SHUTDOWN);
  EXPECT_FALSE(a.client->Ready());
  // With the channel released, both send paths fail before any network call.
  EXPECT_EQ(a.client->Send(Candidate(a, a.pub(), "x")).Message(), "no connection to signal");
  EXPECT_EQ(a.client->SendToStream(EncryptedMessage()).Message(), "no connection to signal");
  EXPECT_TRUE(a.client->Close()) << "a second close has nothing to close";
  // The channel goes while the client object still exists.
  EXPECT_TRUE(Eventually([&] { return EstablishedTo(ip_, kPort) == 0; }));

  std::string log = logs.Take();
  EXPECT_TRUE(HasLine(log, "debug", "signal connection state SHUTDOWN")) << log;
  EXPECT_TRUE(HasLine(log, "error",
                      "exiting the Signal service connection retry loop due to the unrecoverable "
                      "error: connection to signal has been shut down"))
      << log;
}

TEST_F(SignalClientTest, SendIsRefusedWhileTheConnectionIsNotReady) {
  auto server = StartServer();
  ASSERT_TRUE(server);
  Peer a;
  ASSERT_TRUE(a.Connect(addr_));
  // The remote key is no key text, so sealing it fails.
  Message bad = Candidate(a, "not a key", "x");
  // While ready, the message is sealed, and the bad remote key refused.
  EXPECT_EQ(a.client->Send(bad).Message(), util::ParseKey("not a key").error().Message());

  server->Stop();
  // The receive loop's stream attempt wakes the connection, which now fails.
  a.StartReceive();
  ASSERT_TRUE(Eventually([&] {
    auto s = a.client->State();
    return s == ConnState::CONNECTING || s == ConnState::TRANSIENT_FAILURE;
  }));
  // Readiness is checked before sealing, so the key error no longer shows.
  EXPECT_EQ(a.client->Send(bad).Message(), "no connection to signal") << "nothing is sealed";
}

TEST_F(SignalClientTest, UnopenableMessagesAreLoggedAndSkipped) {
  LogCapture logs;
  auto server = StartServer();
  ASSERT_TRUE(server);
  Peer a, b, c;
  ASSERT_TRUE(a.Connect(addr_));
  // Refuses only the message whose payload is "refuse me", to show that a handler error is logged
  // and the loop goes on.
  a.handler_error = [](const Message& m) {
    return m.body().payload() == "refuse me" ? NewError("refused by handler") : Error();
  };
  a.StartReceive();
  a.client->WaitStreamConnected();

  // Seals a candidate from one peer for another, as GrpcClient's own send would.
  auto seal = [&](const Peer& from, const Peer& to, const std::string& payload) {
    auto m = encryptMessage(Candidate(from, to.pub(), payload), from.key);
    EXPECT_TRUE(m.ok());
    return *m;
  };
  EncryptedMessage good = seal(b, a, "good");
  const std::string decrypt_error = "failed to decrypt message from peer " + b.pub();

  struct Case {
    std::string name;
    EncryptedMessage msg;
    std::string error;
  };
  std::vector<Case> cases;
  {
    // A valid sealed message whose sender key text is then replaced, so the key fails to parse
    // before any opening.
    EncryptedMessage m = good;
    m.set_key("not a key");
    cases.push_back(
        {"sender key is no key text", m, util::ParseKey("not a key").error().Message()});
  }
  // Sealed by b for c, so a cannot open it.
  cases.push_back({"sealed for another key", seal(b, c, "for c"), decrypt_error});
  {
    EncryptedMessage m = good;
    // Each variant damages the sealed body: cut short, removed, or its last byte flipped.
    m.set_body(good.body().substr(0, 39));
    cases.push_back({"39 bytes", m, decrypt_error});
    m.clear_body();
    cases.push_back({"no body", m, decrypt_error});
    m.set_body(good.body());
    m.mutable_body()->back() ^= 0x40;
    cases.push_back({"last byte changed", m, decrypt_error});
  }
  {
    EncryptedMessage m = good;
    // Sealed from b for a, so it opens, but the content does not parse as a Body.
    auto garbage = encryption::Encrypt("\xff\xff\xff", a.key.PublicKey(), b.key);
    ASSERT_TRUE(garbage.ok());
    m.set_body(*garbage);
    cases.push_back({"opens but is no body", m,
                     "cannot parse invalid wire-format data into signalexchange.Body"});
  }

  // A separate plain stub, so the damaged messages reach the service exactly as built, bypassing
  // the client's own sealing.
  auto channel = grpc::CreateChannel(addr_, grpc::InsecureChannelCredentials());
  auto stub = signalexchange::SignalExchange::NewStub(channel);
  auto raw_send = [&](const EncryptedMessage& m) {
    grpc::ClientContext call;
    call.set_deadline(std::chrono::system_clock::now() + 5s);
    EncryptedMessage reply;
    auto st = stub->Send(&call, m, &reply);
    EXPECT_TRUE(st.ok()) << st.error_message();
  };
  // Sent one by one in order, so "refuse me" and then "good" are queued last and in that order.
  for (const auto& k : cases) raw_send(k.msg);
  raw_send(seal(b, a, "refuse me"));
  raw_send(good);

  auto first = a.inbox.Pop();
  auto second = a.inbox.Pop();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body().payload(), "refuse me");
  EXPECT_EQ(second->body().payload(), "good");
  EXPECT_EQ(second->key(), b.pub());
  // Only the two messages that opened reached the handler.
  EXPECT_EQ(a.inbox.size(), 0u) << "the handler saw a message that did not open";

  std::string log = logs.Take();
  // Each failure is logged at error level with the sender key text from the message and the
  // underlying error.
  for (const auto& k : cases) {
    EXPECT_TRUE(HasLine(
        log, "error",
        "failed decrypting message of Peer [key: " + k.msg.key() + "] error: [" + k.error + "]"))
        << k.name << "\n"
        << log;
  }
  EXPECT_TRUE(HasLine(
      log, "error",
      "error while handling message of Peer [key: " + b.pub() + "] error: [refused by handler]"))
      << log;
  ExpectNoPrivateKey(log, {&a, &b, &c});
}

TEST(SignalDial, FailsAfterFiveSecondsWhereNothingAnswers) {
  LogCapture logs;
  const std::string addr = testsupport::LoopbackIp() + ":" + std::to_string(kPort);
  util::Key key = util::GeneratePrivateKey();

  auto start = std::chrono::steady_clock::now();
  // No service runs in this test, so the dial waits out its whole 5 s bound.
  auto c = NewClient(Background(), addr, key, false);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), ErrDeadlineExceeded);
  // 4900 ms leaves room for timer slack while still catching an early give-up.
  EXPECT_GE(waited, 4900ms) << "the dial gave up before its time";

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A context already cancelled fails the dial with ErrCanceled rather than a deadline.
  auto canceled = NewClient(ctx, addr, key, false);
  ASSERT_FALSE(canceled.ok());
  EXPECT_EQ(canceled.error(), ErrCanceled);

  std::string log = logs.Take();
  EXPECT_TRUE(
      HasLine(log, "error", "failed to connect to the signalling server context deadline exceeded"))
      << log;
  // The dial's failure log does not reveal the private key.
  EXPECT_EQ(log.find(key.String()), std::string::npos);
}

}  // namespace
}  // namespace kelm::signal
