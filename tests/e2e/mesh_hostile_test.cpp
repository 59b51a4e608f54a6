// A management service that answers as it likes takes none of a member's
// routing: allowed IPs that claim the default route, the member's LAN, the
// server or the whole mesh are left out while the rest still works; a LAN
// tunnel address and a routing interface name that is no interface name
// are refused; and a router member is no router once it has stopped.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/e2e/mesh_fixture.h"

namespace kelm::testmesh {
namespace {

std::string Forwarding(const Member* m) {
  auto v = m->Exec({"sysctl", "-n", "net.ipv4.ip_forward"});
  return v ? *v : v.error().Message();
}

// Waits until m's log holds text, written as the log quotes it.
bool WaitLog(const Member* m, const std::string& text, std::chrono::seconds within = 60s) {
  auto until = std::chrono::steady_clock::now() + within;
  do {
    if (m->Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// Members of one LAN reach each other directly: no relay is needed.
class HostileMesh : public MeshTest {
 protected:
  void SetUp() override { StartMesh({.turn = false}); }
};

TEST_F(HostileMesh, AnswersTakeNoneOfTheHostsRouting) {
  Lan* lan = AddLan();
  Member* a = Add("a", lan);
  Member* b = Add("b", lan);
  ASSERT_NO_FATAL_FAILURE(Init({a, b}));
  const std::string routesBefore = a->Routes();
  ASSERT_NE(routesBefore.find("default via"), std::string::npos) << routesBefore;
  const std::string lanNet = a->lan_ip().substr(0, a->lan_ip().rfind('.')) + ".0/24";
  Control("set-routes " + b->PublicKey() + " 0.0.0.0/1,128.0.0.0/1," + lanNet + "," + kServerIp +
          "/32,100.100.0.0/16,10.88.0.0/24");
  Control("set-iface " + b->PublicKey() + " eth0");
  for (Member* m : {a, b}) {
    Error err = m->Up();
    ASSERT_FALSE(err) << err.Message();
  }
  ExpectConnected({a, b});

  // Of b's networks a takes only the one that is b's to route.
  EXPECT_TRUE(WaitRoute(a, std::string("10.88.0.0/24 dev ") + kDefaultDevice, true)) << a->Routes();
  auto peer = a->WgPeerOf(*b);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->allowed_ips, b->TunnelIp() + "/32 10.88.0.0/24");
  const std::string routes = a->Routes();
  std::istringstream before(routesBefore);
  for (std::string line; std::getline(before, line);) {
    EXPECT_NE(routes.find(line), std::string::npos) << "a lost its route: " << line << "\n"
                                                    << routes;
  }
  for (const std::string& taken : {std::string("0.0.0.0/1"), std::string("128.0.0.0/1"),
                                   lanNet + " dev " + kDefaultDevice, std::string(kServerIp)}) {
    EXPECT_EQ(routes.find(taken), std::string::npos) << taken << "\n" << routes;
  }
  auto way = a->Exec({"ip", "route", "get", "203.0.113.77"});
  ASSERT_TRUE(way) << way.error().Message();
  EXPECT_NE(way->find("dev eth0"), std::string::npos) << *way;
  EXPECT_NE(a->Log().find("left out allowed IP 0.0.0.0/1 of peer " + b->PublicKey() +
                          ": a default route or half of one"),
            std::string::npos);
  EXPECT_EQ(Forwarding(b), "1");
  EXPECT_EQ(Forwarding(a), "0");

  Leave(b, SIGTERM);
  EXPECT_EQ(Forwarding(b), "0") << "b stays a router after it stopped";

  // A LAN address as b's tunnel address is refused, attempt after attempt,
  // and never lands on an interface; so is a routing interface name that
  // would widen a firewall's match of it.
  const std::string tunnel = b->TunnelIp();
  Control("set-addr " + b->PublicKey() + " " + lanNet.substr(0, lanNet.rfind('.')) + ".77/24");
  ASSERT_FALSE(b->Up());
  EXPECT_TRUE(WaitLog(b, "refused the tunnel address \\\"" + lanNet.substr(0, lanNet.rfind('.')) +
                             ".77/24\\\" of the management service: it does not lie in "
                             "100.100.0.0/16"))
      << b->Log();
  auto addrs = b->Exec({"ip", "-o", "addr"});
  ASSERT_TRUE(addrs);
  EXPECT_EQ(addrs->find(".77/24"), std::string::npos) << *addrs;
  EXPECT_TRUE(b->Running());

  Control("set-addr " + b->PublicKey() + " " + tunnel + "/16");
  Control("set-iface " + b->PublicKey() + " eth*");
  EXPECT_TRUE(WaitLog(b,
                      "refused the routing interface name \\\"eth*\\\" of the management "
                      "service: it is no interface name"))
      << b->Log();
  EXPECT_EQ(Forwarding(b), "0");

  Control("set-iface " + b->PublicKey());
  ExpectConnected({a, b});
  Leave(a);
  Leave(b);
}

}  // namespace
}  // namespace kelm::testmesh
