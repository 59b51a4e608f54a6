// Real kelm members in network namespaces: which way each pair takes to
// the other, what WireGuard is told, and routes to networks behind a
// member.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/mesh_fixture.h"

namespace kelm::testmesh {
namespace {

// The WireGuard peer that from holds for to: its key, the endpoint host,
// the 25 s keep-alive and allowed IPs that start with to's own address.
// The end that did not dial adds its keep-alive once it has seen the first
// handshake (which the pings may beat by a moment), or 1 s after it set the
// peer: give it time enough for a loaded machine.
void ExpectPeer(const Member* from, const Member* to, const std::string& endpoint_host) {
  auto peer = from->WgPeerOf(*to);
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       peer && peer->keepalive != 25 && std::chrono::steady_clock::now() < until;
       peer = from->WgPeerOf(*to)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(peer.has_value()) << from->name() << " has no WireGuard peer for " << to->name();
  EXPECT_EQ(EndpointHost(peer->endpoint), endpoint_host)
      << from->name() << " -> " << to->name() << ": " << peer->endpoint;
  EXPECT_EQ(peer->keepalive, 25);
  EXPECT_EQ(peer->allowed_ips.rfind(to->TunnelIp() + "/32", 0), 0u) << peer->allowed_ips;
}

TEST_F(MeshTest, TwoMembersOnOneLanTakeTheDirectWay) {
  Lan* lan = AddLan();
  Member* a = Add("a", lan);
  Member* b = Add("b", lan);
  Join({a, b});
  ExpectConnected({a, b});

  // Two host candidates on one segment: each endpoint is the other's LAN
  // address with its WireGuard port (the default, 55555).
  ExpectPeer(a, b, b->lan_ip());
  ExpectPeer(b, a, a->lan_ip());
  EXPECT_EQ(a->WgPeerOf(*b)->endpoint, b->lan_ip() + ":55555");
  EXPECT_EQ(a->WgPeerOf(*b)->allowed_ips, b->TunnelIp() + "/32");
  auto peers = a->WgShow();
  ASSERT_TRUE(peers);
  EXPECT_EQ(peers->size(), 1u);
  EXPECT_NE(a->Routes().find(std::string("100.100.0.0/16 dev ") + kDefaultDevice),
            std::string::npos)
      << a->Routes();

  // Interrupted while connected, and terminated: both end with status 0.
  // The stop finds a's one attempt on its way to b, so its close request
  // is taken at once: none is refused, none is sent again while the
  // attempt cleans up.
  Leave(a, SIGINT);
  EXPECT_EQ(a->Log().find("connection has been already closed or attempted closing"),
            std::string::npos);
  Leave(b, SIGTERM);
}

// Two members behind NATs that cannot reach each other meet through the
// TURN relay (the relayed way: WireGuard talks to a local relay); each
// reaches a member on the public side directly.
TEST_F(MeshTest, BehindNatsThroughTheRelayAndDirectToThePublicSide) {
  Lan* lan1 = AddLan();
  Lan* lan2 = AddLan();
  Error err = mesh_->BlockBetween(*lan1, *lan2);
  ASSERT_FALSE(err) << err.Message();
  Member* a = Add("a", lan1);
  Member* b = Add("b", lan2);
  Member* p = Add("p", nullptr);
  Join({a, b, p});
  ExpectConnected({a, b, p}, 120s);

  ExpectPeer(a, b, "127.0.0.1");
  ExpectPeer(b, a, "127.0.0.1");
  // A public host candidate on one end: the direct way, to the public
  // address itself or to the NAT's address of the member behind it.
  ExpectPeer(a, p, p->lan_ip());
  ExpectPeer(p, a, lan1->public_ip());
  ExpectPeer(b, p, p->lan_ip());

  Leave(a);
  Leave(b);
  Leave(p);
}

// A member's allowed IPs name a network behind it: the others route it
// through the tunnel and reach a host there through the member, which
// turned on forwarding; a "del" takes the peer and its route away again.
TEST_F(MeshTest, NetworkBehindAMemberIsRoutedUntilDeleted) {
  Lan* lan = AddLan();
  Member* a = Add("a", lan);
  Member* r = Add("r", lan);
  Error err = r->Init();
  ASSERT_FALSE(err) << err.Message();
  err = a->Init();
  ASSERT_FALSE(err) << err.Message();
  auto host = mesh_->AddNetworkBehind(*r, "10.77.0");
  ASSERT_TRUE(host) << host.error().Message();
  Control("set-routes " + r->PublicKey() + " 10.77.0.0/24");
  Control("set-iface " + r->PublicKey() + " inside0");
  for (Member* m : {r, a}) {
    err = m->Up();
    ASSERT_FALSE(err) << err.Message();
  }
  ExpectConnected({a, r});

  EXPECT_TRUE(WaitRoute(a, std::string("10.77.0.0/24 dev ") + kDefaultDevice, true)) << a->Routes();
  EXPECT_EQ(a->WgPeerOf(*r)->allowed_ips, r->TunnelIp() + "/32 10.77.0.0/24");
  auto forwarding = [](const Member* m) {
    auto v = m->Exec({"sysctl", "-n", "net.ipv4.ip_forward"});
    return v ? *v : v.error().Message();
  };
  EXPECT_EQ(forwarding(r), "1");
  EXPECT_EQ(forwarding(a), "0");
  EXPECT_TRUE(a->Ping(*host, 30s)) << "the host behind r is not reached through the tunnel";

  Push(a, "del", {r});
  EXPECT_TRUE(WaitPeer(a, r, false)) << "the deleted member is still a WireGuard peer";
  EXPECT_TRUE(WaitRoute(a, "10.77.0.0/24", false)) << a->Routes();
  EXPECT_FALSE(a->Ping(r->TunnelIp(), 3s));

  Leave(a);
  Leave(r, SIGTERM);
}

}  // namespace
}  // namespace kelm::testmesh
