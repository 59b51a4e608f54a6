// Both ways on a real wireguard-go device in a namespace of the test's own;
// the relayed way over a real ICE connection between two agents on the
// namespace's loopback, with a plain UDP socket standing in for
// WireGuard's listen port so that every relayed datagram can be seen.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "client/internal/proxy/noproxy.h"
#include "client/internal/proxy/wireguard_proxy.h"
#include "ice/testing/inbox.h"
#include "ice/testing/loopback_pair.h"
#include "ice/testing/loopback_udp.h"
#include "iface/iface.h"
#include "tests/net/busy.h"
#include "tests/net/netns.h"
#include "util/format.h"
#include "util/key.h"

namespace kelm::proxy {
namespace {

using namespace std::chrono_literals;

// An ICE connection of which the direct way reads only the remote address.
class FixedAddrConn : public ice::Conn {
 public:
  explicit FixedAddrConn(std::string remote) : remote_(std::move(remote)) {}
  Result<size_t> Write(const uint8_t*, size_t) override { return ice::ErrClosed; }
  size_t WriteBatch(const ice::Datagram*, size_t) override { return 0; }
  void SetReceiver(ice::Receiver*) override {}
  ice::Addr LocalAddr() const override { return {"udp", "10.0.0.7:40000"}; }
  ice::Addr RemoteAddr() const override { return {"udp", remote_}; }
  Error Close() override { return {}; }

 private:
  std::string remote_;
};

using Udp = ice::testing::LoopbackUdp;

class ProxySystem : public ::testing::Test {
 protected:
  void SetUp() override {
    KELM_REQUIRE_SYSTEM_TEST();
    if (!cmd::LookPath("wireguard-go")) KELM_SKIP_TEST("wireguard-go is not installed");
    auto ns = testnet::NetNs::Create();
    ASSERT_TRUE(ns) << ns.error().Message();
    ns_ = std::move(*ns);
    name_ = testnet::UniqueName("px");
    In([&] {
      auto [wg, err] = iface::NewWGIFace(name_, "100.100.0.1/24", 1280);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_FALSE(wg->Create()) << "create";
      ASSERT_FALSE(wg->Configure(util::GeneratePrivateKey().String(), 51820));
      wg_ = wg;
    });
    config_.WgAddr = "100.100.0.1/24";
    config_.WgListenAddr = "127.0.0.1:51820";
    config_.RemoteKey = util::GeneratePrivateKey().PublicKey().String();
    config_.WgInterface = wg_;
    config_.AllowedIps = "100.100.0.2/32";
  }

  void TearDown() override {
    if (wg_) In([&] { EXPECT_FALSE(wg_->Close()); });
    wg_.reset();
  }

  void In(const std::function<void()>& fn) { ASSERT_FALSE(ns_->Run(fn)); }

  // The peer's line of `wg show NAME dump`, or empty.
  std::string PeerLine() {
    auto [res, err] = ns_->Exec({"wg", "show", name_, "dump"});
    EXPECT_FALSE(err);
    size_t at = res.Stdout.find(config_.RemoteKey);
    if (at == std::string::npos) return "";
    return res.Stdout.substr(at, res.Stdout.find('\n', at) - at);
  }

  // Field i (0 = public key) of the peer's dump line.
  std::string PeerField(int i) {
    std::string line = PeerLine();
    for (int k = 0; k < i; ++k) line = line.substr(line.find('\t') + 1);
    return line.substr(0, line.find('\t'));
  }

  std::unique_ptr<testnet::NetNs> ns_;
  std::string name_;
  std::shared_ptr<iface::WGIface> wg_;
  Config config_;
};

TEST_F(ProxySystem, DirectWayPointsThePeerAtTheRemoteAddress) {
  auto p = NewNoProxy(config_, 51821);
  EXPECT_EQ(p->Type(), "NoProxy");
  In([&] { ASSERT_FALSE(p->Start(std::make_shared<FixedAddrConn>("203.0.113.5:61000"))); });
  EXPECT_EQ(PeerField(2), "203.0.113.5:51821");
  EXPECT_EQ(PeerField(3), "100.100.0.2/32");
  EXPECT_EQ(PeerField(7), "25");
  In([&] { ASSERT_FALSE(p->Close()); });
  EXPECT_EQ(PeerLine(), "");
}

TEST_F(ProxySystem, DirectWayFailsWithoutARemoteAddress) {
  auto p = NewNoProxy(config_, 51821);
  In([&] { EXPECT_TRUE(p->Start(std::make_shared<FixedAddrConn>(""))); });
  In([&] { EXPECT_TRUE(p->Start(std::make_shared<FixedAddrConn>("not-an-address"))); });
  EXPECT_EQ(PeerLine(), "");
}

TEST_F(ProxySystem, RelayedWayCarriesDatagramsBothWays) {
  std::unique_ptr<Udp> wgPort;
  ice::testing::LoopbackPair ice;
  std::unique_ptr<ice::testing::Inbox> remote;
  std::shared_ptr<WireguardProxy> p;
  In([&] {
    wgPort = std::make_unique<Udp>();
    Error err = ice.Connect();
    ASSERT_FALSE(err) << err.Message();
    remote = std::make_unique<ice::testing::Inbox>(ice.cb);
    Config c = config_;
    c.WgListenAddr = util::Sprintf("127.0.0.1:%d", wgPort->port);
    p = NewWireguardProxy(c);
    EXPECT_EQ(p->Type(), "Wireguard");
    ASSERT_FALSE(p->Start(ice.ca));
  });
  ASSERT_TRUE(p);

  // The endpoint is the relay socket's own port on 127.0.0.1.
  std::string endpoint = PeerField(2);
  ASSERT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u) << endpoint;
  uint16_t relayPort = static_cast<uint16_t>(std::stoi(endpoint.substr(10)));
  EXPECT_NE(relayPort, 51820);
  EXPECT_NE(relayPort, wgPort->port);
  EXPECT_EQ(PeerField(7), "25");

  In([&] {
    // Remote peer to WireGuard, arriving from the relay socket.
    std::string text = "from the remote peer";
    ASSERT_TRUE(ice.cb->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()).ok());
    auto got = wgPort->Receive(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, text);
    EXPECT_EQ(got->second, relayPort);

    // WireGuard to the remote peer.
    wgPort->SendTo(relayPort, std::string(1400, 'w'));
    EXPECT_EQ(remote->Read(), std::string(1400, 'w'));

    // Bursts, which the proxy takes and passes on in batches: every
    // datagram once, in order, each of its own length; the longest that
    // is relayed is 1,500 bytes, a longer one is dropped.
    auto datagram = [](int i) {
      return std::string(1 + (i * 37) % 1400, static_cast<char>('a' + i % 26));
    };
    constexpr int kBurst = 70;
    wgPort->SendTo(relayPort, std::string(1501, 'L'));
    for (int i = 0; i < kBurst; ++i) wgPort->SendTo(relayPort, datagram(i));
    wgPort->SendTo(relayPort, std::string(1500, 'E'));
    for (int i = 0; i < kBurst; ++i) ASSERT_EQ(remote->Read(), datagram(i)) << i;
    EXPECT_EQ(remote->Read(), std::string(1500, 'E'));

    std::vector<std::string> out;
    std::vector<ice::Datagram> batch;
    for (int i = 0; i < kBurst; ++i) out.push_back(datagram(i));
    out.push_back(std::string(1501, 'L'));
    out.push_back(std::string(1500, 'E'));
    for (const auto& d : out)
      batch.push_back({reinterpret_cast<const uint8_t*>(d.data()), d.size()});
    ASSERT_EQ(ice.cb->WriteBatch(batch.data(), batch.size()), batch.size());
    for (int i = 0; i < kBurst; ++i) {
      auto in = wgPort->Receive(5s);
      ASSERT_TRUE(in) << i;
      ASSERT_EQ(in->first, datagram(i)) << i;
    }
    auto last = wgPort->Receive(5s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->first, std::string(1500, 'E'));
  });

  // The owner closes the agent first, then the proxy: both copy tasks end,
  // and while the proxy waits for its close they cost nothing: the process
  // is about as busy as in the same time with the agent open. A spinning
  // copy task would be busy all the time.
  auto busy = testnet::BusyTime();
  std::this_thread::sleep_for(500ms);
  auto open = testnet::BusyTime() - busy;
  In([&] { ASSERT_FALSE(ice.a->Close()); });
  busy = testnet::BusyTime();
  std::this_thread::sleep_for(500ms);
  auto closed = testnet::BusyTime() - busy;
  EXPECT_LT(closed - open, 250ms) << "a copy task spins once the ICE agent is closed: busy for "
                                  << closed.count() / 1000000
                                  << " ms of 500 (open: " << open.count() / 1000000 << " ms)";
  In([&] {
    ASSERT_FALSE(p->Close());
    ASSERT_FALSE(ice.b->Close());
  });
  EXPECT_EQ(PeerLine(), "");
}

TEST_F(ProxySystem, RelayKeepsCopyingThroughReadFailures) {
  // Nothing listens on the port at first: datagrams to it come back as
  // errors on the relay socket's reads.
  uint16_t port = 0;
  {
    Udp probe;
    port = probe.port;
  }
  ice::testing::LoopbackPair ice;
  std::unique_ptr<ice::testing::Inbox> remote;
  std::shared_ptr<WireguardProxy> p;
  In([&] {
    Error err = ice.Connect();
    ASSERT_FALSE(err) << err.Message();
    remote = std::make_unique<ice::testing::Inbox>(ice.cb);
    Config c = config_;
    c.WgListenAddr = util::Sprintf("127.0.0.1:%d", port);
    p = NewWireguardProxy(c);
    ASSERT_FALSE(p->Start(ice.ca));
    std::string text = "lost";
    for (int i = 0; i < 5; ++i) {
      (void)ice.cb->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::string endpoint = PeerField(2);
  uint16_t relayPort = static_cast<uint16_t>(std::stoi(endpoint.substr(10)));
  In([&] {
    // Now WireGuard listens: both directions still work.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string text = "after the failures";
    ASSERT_TRUE(ice.cb->Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()).ok());
    pollfd pf{fd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    char buf[1500];
    EXPECT_EQ(recv(fd, buf, sizeof buf, 0), static_cast<ssize_t>(text.size()));
    a.sin_port = htons(relayPort);
    sendto(fd, "back", 4, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    EXPECT_EQ(remote->Read(), "back");
    close(fd);
    ASSERT_FALSE(ice.a->Close());
    ASSERT_FALSE(p->Close());
    ASSERT_FALSE(ice.b->Close());
  });
}

TEST_F(ProxySystem, CloseAfterAFailedStartRemovesThePeer) {
  auto direct = NewNoProxy(config_, 51821);
  In([&] { ASSERT_FALSE(direct->Start(std::make_shared<FixedAddrConn>("203.0.113.5:61000"))); });
  ASSERT_NE(PeerLine(), "");
  Config c = config_;
  c.WgListenAddr = "127.0.0.1:notaport";
  auto p = NewWireguardProxy(c);
  In([&] {
    EXPECT_TRUE(p->Start(std::make_shared<FixedAddrConn>("203.0.113.5:61000")));
    EXPECT_FALSE(p->Close());
  });
  EXPECT_EQ(PeerLine(), "");
}

}  // namespace
}  // namespace kelm::proxy
