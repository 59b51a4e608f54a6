// Keep-alive of the signal connection: a connection that stops carrying
// anything (a peer behind a NAT that forgot the mapping, a cable pulled)
// is found dead by its unanswered ping and replaced.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <thread>

#include "signal/client/grpc_client.h"
#include "tests/support/loopback.h"
#include "tests/support/temp_dir.h"
#include "tools/devserver/signal_server.h"
#include "util/log.h"

namespace kelm::signal {
namespace {

using namespace std::chrono_literals;

sockaddr_in Addr(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A TCP relay from one loopback address to another. Freeze() makes every
// connection open at that moment carry nothing more in either direction
// while its sockets stay open; later connections are relayed as usual.
class Relay {
 public:
  Relay(const std::string& listen_ip, int listen_port, const std::string& to_ip, int to_port)
      : to_(Addr(to_ip, to_port)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = Addr(listen_ip, listen_port);
    ok_ = bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(listener_, 16) == 0;
    accepter_ = std::thread([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    accepter_.join();
    for (auto& t : pipes_) t.join();
    close(listener_);
  }
  bool ok() const { return ok_; }
  void Freeze() { ++generation_frozen_; }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int in = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(out, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) != 0) {
        close(in);
        close(out);
        continue;
      }
      int generation = generation_frozen_ + 1;
      pipes_.emplace_back([this, in, out, generation] { Pipe(in, out, generation); });
    }
  }

  // Copies both ways until a side closes, the relay stops or the
  // connection is frozen; a frozen connection is held open, unread.
  void Pipe(int a, int b, int generation) {
    char buf[16384];
    bool open = true;
    while (!stop_ && open) {
      if (generation_frozen_ >= generation) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
      }
    }
    close(a);
    close(b);
  }

  sockaddr_in to_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<int> generation_frozen_ = 0;
  std::thread accepter_;
  std::list<std::thread> pipes_;  // only the accepting thread adds to it
};

TEST(SignalKeepAlive, SilentConnectionIsDroppedAndTheStreamComesBack) {
  testsupport::TempDir dir;
  const std::string log_file = dir.Path("client.log");
  ASSERT_FALSE(log::InitLog("debug", log_file));
  const std::string server_ip = testsupport::LoopbackIp(0);
  const std::string relay_ip = testsupport::LoopbackIp(1);
  auto server = devserver::SignalServer::Start(server_ip + ":10000");
  ASSERT_TRUE(server.ok()) << server.error().Message();
  Relay relay(relay_ip, 10000, server_ip, 10000);
  ASSERT_TRUE(relay.ok());

  auto [ctx, cancel] = WithCancel(Background());
  auto client = NewClient(ctx, relay_ip + ":10000", util::GeneratePrivateKey(), false);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  Error result;
  std::thread receiver([&] { result = (*client)->Receive([](const auto&) { return Error(); }); });
  (*client)->WaitStreamConnected();

  // A ping after 15 s without activity, unanswered for 10 s, closes the
  // transport; the stream then fails and is opened again on a new one.
  relay.Freeze();
  const std::string opened = "msg=\"connected to the Signal Service stream\"";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count(log, opened) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(200ms);
    log = testsupport::ReadFile(log_file);
  }
  cancel();
  receiver.join();
  log::Shutdown();

  EXPECT_EQ(count(log, opened), 2u) << "the stream did not come back\n" << log;
  EXPECT_NE(log.find("level=warning msg=\"disconnected from the Signal service but will retry "
                     "silently. Reason: rpc error: code = Unavailable"),
            std::string::npos)
      << log;
  EXPECT_EQ(result, ErrCanceled);
}

}  // namespace
}  // namespace kelm::signal
