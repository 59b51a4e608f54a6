// Two connections in two network namespaces, each with a real tunnel
// interface on wireguard-go, handing offers, answers and candidates to each
// other inside the test, each driven by a worker that calls Open again and
// again as the engine's does. Checked with ping through the tunnel and
// `wg show`.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "client/internal/peer/conn.h"
#include "client/internal/peer/keepalive.h"
#include "ice/testing/turn_server.h"
#include "iface/iface.h"
#include "tests/net/netns.h"
#include "util/format.h"
#include "util/key.h"
#include "util/rand.h"
#include "util/serial_queue.h"
#include "util/task_pool.h"

namespace kelm::peer {
namespace {

using namespace std::chrono_literals;

struct Side {
  std::string tag;
  std::unique_ptr<testnet::NetNs> ns;
  std::string wgName;
  std::string tunnelAddr;  // 100.100.0.x
  util::Key priv;
  std::shared_ptr<iface::WGIface> wg;
  // The connection's tasks, on threads of the side's namespace, where its
  // steps set up the way (the device, the relay's socket, ICE's sockets).
  std::unique_ptr<util::TaskPool> tasks;
  // What reaches this side from the other one, in order, as a signal
  // stream passes it on: on the side's pool, a moment after it was sent.
  std::unique_ptr<util::SerialQueue> inbox;
  std::shared_ptr<Conn> conn;
  std::thread worker;
  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};

  std::mutex mu;
  std::vector<Error> results;

  std::string PublicKey() const { return priv.PublicKey().String(); }

  void Record(Error err) {
    std::lock_guard l(mu);
    results.push_back(std::move(err));
  }
  std::vector<Error> Results() {
    std::lock_guard l(mu);
    return results;
  }
  // Whether one attempt ended with an error of type T.
  template <class T>
  bool Ended() {
    std::lock_guard l(mu);
    for (const auto& e : results) {
      if (e.As<T>()) return true;
    }
    return false;
  }
};

class ConnSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    KELM_REQUIRE_SYSTEM_TEST();
    if (!cmd::LookPath("wireguard-go")) KELM_SKIP_TEST("wireguard-go is not installed");
    for (auto [s, tag, addr] : {std::tuple{&a_, "a", "100.100.0.1"}, {&b_, "b", "100.100.0.2"}}) {
      auto ns = testnet::NetNs::Create();
      ASSERT_TRUE(ns) << ns.error().Message();
      s->ns = std::move(*ns);
      s->tag = tag;
      s->wgName = testnet::UniqueName(std::string("w") + tag);
      s->tunnelAddr = addr;
      s->priv = util::GeneratePrivateKey();
    }
  }

  void TearDown() override {
    for (Side* s : {&a_, &b_}) StopWorker(*s);
    for (Side* s : {&a_, &b_}) {
      if (s->inbox) s->inbox->Stop();
      s->conn.reset();
      if (s->wg) {
        ASSERT_FALSE(s->ns->Run([&] { EXPECT_FALSE(s->wg->Close()); }));
      }
      s->wg.reset();
    }
  }

  // The tunnel interface and the connection of one side; stun lists the
  // ICE servers that it uses.
  void Make(Side& s, Side& other, std::vector<ice::URL> stun) {
    ASSERT_FALSE(s.ns->Run([&] {
      s.tasks = std::make_unique<util::TaskPool>(4, util::TaskPool::StartAll::kNow);
      s.inbox = std::make_unique<util::SerialQueue>(1024, *s.tasks);
      auto [wg, err] = iface::NewWGIFace(s.wgName, s.tunnelAddr + "/24", 1280);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_FALSE(wg->Create());
      ASSERT_FALSE(wg->Configure(s.priv.String(), 51820));
      s.wg = wg;
    }));
    ConnConfig c;
    c.Key = other.PublicKey();
    c.LocalKey = s.PublicKey();
    c.StunTurn = std::move(stun);
    c.Timeout = 5s;
    c.LocalWgPort = 51820;
    c.ProxyConfig.WgAddr = s.tunnelAddr + "/24";
    c.ProxyConfig.WgListenAddr = "127.0.0.1:51820";
    c.ProxyConfig.RemoteKey = other.PublicKey();
    c.ProxyConfig.WgInterface = s.wg;
    c.ProxyConfig.AllowedIps = other.tunnelAddr + "/32";
    s.conn = NewConn(c, *s.tasks);
  }

  // Signalling into the other side's connection, as the engine's handler
  // passes the messages on, through the other side's inbox: a message
  // arrives a millisecond after its send returned, as one through a signal
  // service does, never inside the send (an answer given there would come
  // before the attempt that sent the offer waits for it). Candidates go
  // through their text form.
  void Wire(Side& s, Side& other) {
    std::weak_ptr<Conn> to = other.conn;
    util::SerialQueue* inbox = other.inbox.get();
    auto deliver = [inbox](std::function<void()> fn) {
      return inbox->Push([fn = std::move(fn)] {
        std::this_thread::sleep_for(1ms);
        fn();
      });
    };
    s.conn->SetSignalOffer([to, deliver](const OfferAnswer& o) {
      return deliver([to, o] {
        if (auto c = to.lock()) c->OnRemoteOffer(o);
      });
    });
    s.conn->SetSignalAnswer([to, deliver](const OfferAnswer& o) {
      return deliver([to, o] {
        if (auto c = to.lock()) c->OnRemoteAnswer(o);
      });
    });
    s.conn->SetSignalCandidate([to, deliver](const ice::Candidate& cand) {
      auto parsed = ice::ParseCandidate(cand.Marshal());
      if (!parsed) return parsed.error();
      return deliver([to, c = *parsed] {
        if (auto conn = to.lock()) conn->OnRemoteCandidate(c);
      });
    });
  }

  // A worker inside the side's namespace, as the engine runs one.
  void StartWorker(Side& s) {
    s.stop = false;
    s.running = true;
    ASSERT_FALSE(s.ns->Run([&] {
      s.worker = std::thread([&s] {
        while (!s.stop) {
          std::this_thread::sleep_for(std::chrono::milliseconds(500 + util::RandInt63n(1500)));
          if (s.stop) break;
          Error err = s.conn->Open();
          s.Record(err);
          if (err.As<ConnectionClosedError>()) break;
        }
        s.running = false;
      });
    }));
  }

  void StopWorker(Side& s) {
    if (!s.worker.joinable()) return;
    s.stop = true;
    // A close request reaches an attempt only while it waits; keep asking
    // until the worker has ended.
    while (s.running) {
      (void)s.conn->Close();
      std::this_thread::sleep_for(50ms);
    }
    s.worker.join();
  }

  // a and b on one veth pair, 192.168.<net>.1 and .2, their connections
  // wired to each other. Gives the name of b's end.
  std::string OnOneLan(int net) {
    std::string va = testnet::UniqueName("va"), vb = testnet::UniqueName("vb");
    std::string prefix = util::Sprintf("192.168.%d.", net);
    EXPECT_FALSE(testnet::AddVethPair(*a_.ns, va, prefix + "1/24", *b_.ns, vb, prefix + "2/24"));
    Make(a_, b_, {});
    Make(b_, a_, {});
    Wire(a_, b_);
    Wire(b_, a_);
    return vb;
  }

  bool Ping(Side& from, const std::string& to, std::chrono::seconds within) {
    auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto [res, err] = from.ns->Exec({"ping", "-c", "1", "-W", "1", to});
      if (!err && res.ExitCode == 0) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  // Field i of the WireGuard peer's line in `wg show NAME dump`, or empty.
  std::string PeerField(Side& s, const std::string& key, int i) {
    auto [res, err] = s.ns->Exec({"wg", "show", s.wgName, "dump"});
    EXPECT_FALSE(err);
    size_t at = res.Stdout.find(key);
    if (at == std::string::npos) return "";
    std::string line = res.Stdout.substr(at, res.Stdout.find('\n', at) - at);
    for (int k = 0; k < i; ++k) line = line.substr(line.find('\t') + 1);
    return line.substr(0, line.find('\t'));
  }

  // The side that dials ICE (its key text sorts higher) and the other.
  std::pair<Side*, Side*> DiallerAndAcceptor() {
    return a_.PublicKey() > b_.PublicKey() ? std::pair{&a_, &b_} : std::pair{&b_, &a_};
  }

  // Drops the WireGuard datagrams that reach s (its listen port), so that
  // no handshake with it completes; ICE goes on.
  void BlockWireGuard(Side& s) {
    for (std::vector<std::string> argv :
         {std::vector<std::string>{"nft", "add", "table", "inet", "nowg"},
          {"nft", "add", "chain", "inet", "nowg", "in", "{ type filter hook input priority 0; }"},
          {"nft", "add", "rule", "inet", "nowg", "in", "udp", "dport", "51820", "drop"}}) {
      auto [res, err] = s.ns->Exec(argv);
      ASSERT_FALSE(err);
      ASSERT_EQ(res.ExitCode, 0) << res.Stderr;
    }
  }

  // Waits until field i of s's WireGuard peer for key reads want.
  bool WaitPeerField(Side& s, const std::string& key, int i, const std::string& want,
                     std::chrono::seconds within) {
    for (auto until = std::chrono::steady_clock::now() + within;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if (PeerField(s, key, i) == want) return true;
    }
    return false;
  }

  // Both on one LAN, the accepting end dropping WireGuard's datagrams,
  // both workers started; once the accepting end has set its peer (without
  // the keep-alive) and the dialling end its own (with it): the dialling
  // side and the accepting one.
  std::pair<Side*, Side*> StartWithoutHandshakes(int net) {
    OnOneLan(net);
    auto [dialler, acceptor] = DiallerAndAcceptor();
    BlockWireGuard(*acceptor);
    StartWorker(a_);
    StartWorker(b_);
    const std::string key = dialler->PublicKey();
    // The keep-alive as the accepting end's peer first shows, read in the
    // same listing (the deadline follows within a second).
    std::string first;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         first.empty() && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      first = PeerField(*acceptor, key, 7);
    }
    EXPECT_EQ(first, "off");
    EXPECT_TRUE(WaitPeerField(*dialler, acceptor->PublicKey(), 7, "25", 10s));
    return {dialler, acceptor};
  }

  Side a_, b_;
};

TEST_F(ConnSystem, DirectWayOnASharedLanAndBackAfterThePathVanished) {
  std::string vb = OnOneLan(77);
  ASSERT_FALSE(HasFailure());
  StartWorker(a_);
  StartWorker(b_);

  ASSERT_TRUE(Ping(a_, "100.100.0.2", 60s));
  // Two private host candidates: the endpoint is the remote address with
  // the remote WireGuard port.
  EXPECT_EQ(PeerField(a_, b_.PublicKey(), 2), "192.168.77.2:51820");
  EXPECT_EQ(PeerField(b_, a_.PublicKey(), 2), "192.168.77.1:51820");
  // Both ends have the keep-alive, the accepting one once the handshake
  // has completed.
  EXPECT_TRUE(WaitPeerField(a_, b_.PublicKey(), 7, "25", 10s));
  EXPECT_TRUE(WaitPeerField(b_, a_.PublicKey(), 7, "25", 10s));
  EXPECT_EQ(a_.conn->Status(), StatusConnected);

  // The path vanishes: ICE reports it, the attempt ends disconnected and
  // cleans up, the WireGuard peer goes.
  auto [down, derr] = b_.ns->Exec({"ip", "link", "set", vb, "down"});
  ASSERT_FALSE(derr);
  ASSERT_EQ(down.ExitCode, 0) << down.Stderr;
  for (int i = 0; i < 300 && !a_.Ended<ConnectionDisconnectedError>(); ++i) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(a_.Ended<ConnectionDisconnectedError>());
  // The next attempt is under way at once: look before it can connect.
  EXPECT_EQ(PeerField(a_, b_.PublicKey(), 0), "");

  // The remote comes back: the next attempts connect again.
  auto [up, uerr] = b_.ns->Exec({"ip", "link", "set", vb, "up"});
  ASSERT_FALSE(uerr);
  ASSERT_EQ(up.ExitCode, 0) << up.Stderr;
  ASSERT_TRUE(Ping(a_, "100.100.0.2", 90s));
  EXPECT_EQ(PeerField(a_, b_.PublicKey(), 2), "192.168.77.2:51820");
}

// The owner lets go of the connection while ICE connects, when a close
// request is refused: the attempt ends as closed at once, without waiting
// for ICE to connect or fail, and sets no WireGuard peer.
TEST_F(ConnSystem, AbandonedWhileConnectingEndsAtOnce) {
  OnOneLan(78);
  ASSERT_FALSE(HasFailure());
  // No candidate reaches the other side: ICE connects neither way and
  // would only fail after its failed time-out.
  for (Side* side : {&a_, &b_}) {
    side->conn->SetSignalCandidate([](const ice::Candidate&) { return Error(); });
  }
  StartWorker(a_);
  StartWorker(b_);
  for (int i = 0; i < 200 && a_.conn->Status() != StatusConnecting; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(a_.conn->Status(), StatusConnecting);
  EXPECT_NE(a_.conn->Close().As<ConnectionAlreadyClosedError>(), nullptr);
  size_t before = a_.Results().size();
  a_.conn->Abandon();

  for (int i = 0; i < 300 && a_.running; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(a_.running) << "the abandoned connection stays";
  // The very attempt that connected ended as closed, not a later one after
  // ICE had failed.
  auto results = a_.Results();
  ASSERT_EQ(results.size(), before + 1) << results.back().Message();
  EXPECT_NE(results.back().As<ConnectionClosedError>(), nullptr) << results.back().Message();
  EXPECT_EQ(PeerField(a_, b_.PublicKey(), 0), "");
}

TEST_F(ConnSystem, RelayedWayThroughATurnRelay) {
  // A and B each reach the relay's namespace, which forwards nothing, so
  // only relayed candidates connect them.
  auto s = testnet::NetNs::Create();
  ASSERT_TRUE(s) << s.error().Message();
  auto& relay = **s;
  ASSERT_FALSE(testnet::AddVethPair(*a_.ns, testnet::UniqueName("ra"), "203.0.113.2/24", relay,
                                    testnet::UniqueName("sa"), "203.0.113.1/24"));
  ASSERT_FALSE(testnet::AddVethPair(*b_.ns, testnet::UniqueName("rb"), "198.51.100.2/24", relay,
                                    testnet::UniqueName("sb"), "198.51.100.1/24"));
  auto turn = ice::testing::TurnServer::StartIn(relay, {"203.0.113.1", "198.51.100.1"},
                                                "203.0.113.1", 3478, "kelm", "secret");
  ASSERT_TRUE(turn) << turn.error().Message();
  auto url = [](const char* ip) {
    auto u = ice::ParseURL(util::Sprintf("turn:%s:3478?transport=udp", ip));
    u->Username = "kelm";
    u->Password = "secret";
    return std::vector<ice::URL>{*u};
  };
  Make(a_, b_, url("203.0.113.1"));
  Make(b_, a_, url("198.51.100.1"));
  Wire(a_, b_);
  Wire(b_, a_);
  StartWorker(a_);
  StartWorker(b_);

  ASSERT_TRUE(Ping(a_, "100.100.0.2", 60s));
  ASSERT_TRUE(Ping(b_, "100.100.0.1", 10s));
  // The relayed way: WireGuard talks to the local relay socket.
  std::string endpoint = PeerField(a_, b_.PublicKey(), 2);
  EXPECT_EQ(endpoint.rfind("127.0.0.1:", 0), 0u) << endpoint;
  EXPECT_NE(endpoint, "127.0.0.1:51820");
  EXPECT_EQ(PeerField(b_, a_.PublicKey(), 2).rfind("127.0.0.1:", 0), 0u);

  // A close request while the attempt waits ends it with the closed error
  // and takes the peer away.
  StopWorker(a_);
  EXPECT_TRUE(a_.Ended<ConnectionClosedError>());
  EXPECT_EQ(PeerField(a_, b_.PublicKey(), 0), "");
}

// The end that did not dial sets its WireGuard peer without the keep-alive
// and adds it once a handshake has completed, or at the deadline at the
// latest; never when the connection ended first, nor to a removed peer.
TEST_F(ConnSystem, KeepAliveAfterTheFirstHandshakeOrItsDeadline) {
  OnOneLan(79);
  ASSERT_FALSE(HasFailure());
  const std::string aKey = a_.PublicKey(), bKey = b_.PublicKey();
  // Peers without keep-alives: no device starts a handshake by itself.
  auto setPeer = [&](Side& s, const std::string& key, const std::string& allowed,
                     const char* endpoint) {
    ASSERT_FALSE(s.ns->Run([&] {
      EXPECT_FALSE(s.wg->UpdatePeer(s.tunnelAddr + "/24", key, allowed, 0s,
                                    *util::ResolveUDPAddr(endpoint), std::nullopt));
    }));
  };
  setPeer(b_, aKey, "100.100.0.1/32", "192.168.79.1:51820");
  // add() on a thread of a's namespace, as a connection's worker runs it.
  auto add = [&](std::chrono::milliseconds deadline, std::function<bool()> ended,
                 std::function<void()> meanwhile) {
    // Empty: the connection ended before the keep-alive was added.
    Result<std::optional<KeepAliveAdded>> got = NewError("not run");
    std::thread t;
    EXPECT_FALSE(a_.ns->Run([&] {
      t = std::thread([&] {
        // As a connection looks: every check until the deadline, unless it
        // has ended meanwhile.
        auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
          auto looked = lookForHandshake(*a_.wg, bKey, until);
          if (!looked || *looked) {
            got = std::move(looked);
            return;
          }
          std::this_thread::sleep_for(kHandshakeCheckEvery);
          if (ended()) {
            got = std::optional<KeepAliveAdded>();
            return;
          }
        }
      });
    }));
    meanwhile();
    t.join();
    return got;
  };
  auto never = [] { return false; };

  struct Case {
    const char* name;
    std::chrono::milliseconds deadline;
    bool handshake;  // b pings a meanwhile, which makes b's device start one
    bool ends;       // the connection ends at the first check
    bool removed;    // the peer is taken away meanwhile
    std::optional<KeepAliveAdded> want;
    const char* keepalive;  // a's peer afterwards; empty: no peer
  } cases[] = {
      {"handshake", 60s, true, false, false, KeepAliveAdded::AfterHandshake, "25"},
      {"deadline", 1s, false, false, false, KeepAliveAdded::AtDeadline, "25"},
      {"ended", 60s, false, true, false, std::nullopt, "off"},
      {"removed", 1s, false, false, true, KeepAliveAdded::AtDeadline, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer for b on a, which has had no handshake yet.
    ASSERT_FALSE(a_.ns->Run([&] { (void)a_.wg->RemovePeer(bKey, "100.100.0.2/32"); }));
    setPeer(a_, bKey, "100.100.0.2/32", "192.168.79.2:51820");
    ASSERT_EQ(PeerField(a_, bKey, 7), "off");
    auto got = add(c.deadline, c.ends ? std::function<bool()>([] { return true; }) : never, [&] {
      // Before anything happened: still without the keep-alive.
      EXPECT_EQ(PeerField(a_, bKey, 7), "off");
      if (c.handshake) {
        EXPECT_TRUE(Ping(b_, "100.100.0.1", 30s));
      }
      if (c.removed) {
        EXPECT_FALSE(a_.ns->Run([&] { EXPECT_FALSE(a_.wg->RemovePeer(bKey, "100.100.0.2/32")); }));
      }
    });
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(PeerField(a_, bKey, 7), c.keepalive);
  }
}

// Through whole connections: the accepting end's peer comes without the
// keep-alive, the dialling end's with it. When no handshake gets through
// (the accepting end drops WireGuard's datagrams), the accepting end adds
// the keep-alive at the deadline.
TEST_F(ConnSystem, AcceptingEndAddsItsKeepAliveAtTheLatestAtTheDeadline) {
  auto [dialler, acceptor] = StartWithoutHandshakes(80);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(WaitPeerField(*acceptor, dialler->PublicKey(), 7, "25", 10s));
  EXPECT_EQ(acceptor->conn->Status(), StatusConnected);
}

// A connection closed before the deadline goes with its WireGuard peer and
// leaves nothing behind that would set the peer later.
TEST_F(ConnSystem, ClosedBeforeTheKeepAliveIsAdded) {
  auto [dialler, acceptor] = StartWithoutHandshakes(81);
  ASSERT_FALSE(HasFailure());
  const std::string key = dialler->PublicKey();
  StopWorker(*acceptor);
  EXPECT_TRUE(acceptor->Ended<ConnectionClosedError>());
  EXPECT_EQ(PeerField(*acceptor, key, 0), "");
  std::this_thread::sleep_for(2s);  // past the deadline
  EXPECT_EQ(PeerField(*acceptor, key, 0), "");
}

}  // namespace
}  // namespace kelm::peer
