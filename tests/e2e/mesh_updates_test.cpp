// Real kelm members follow the management service's updates while they
// run: "del" takes a peer away, "add" brings it back, "mod" replaces its
// connection with its new allowed IPs, and a member that registers later
// joins everyone.
#include <gtest/gtest.h>

#include "tests/e2e/mesh_fixture.h"

namespace kelm::testmesh {
namespace {

TEST_F(MeshTest, DelModAndLaterAddWhileRunning) {
  Lan* lan = AddLan();
  Member* a = Add("a", lan);
  Member* b = Add("b", lan);
  Member* c = Add("c", nullptr);
  Join({a, b});
  ExpectConnected({a, b});

  // "del" on both sides: no WireGuard peer, no way through.
  Push(a, "del", {b});
  Push(b, "del", {a});
  EXPECT_TRUE(WaitPeer(a, b, false));
  EXPECT_TRUE(WaitPeer(b, a, false));
  EXPECT_FALSE(a->Ping(*b, 3s));

  // "add" brings them back together.
  Push(a, "add", {b});
  Push(b, "add", {a});
  ExpectConnected({a, b});

  // "mod" on both sides after b got a network behind it: each connection
  // is made anew (a's with the new allowed IPs, and the route follows),
  // and what the replaced connection leaves as it goes does not undo the
  // new one.
  Control("set-routes " + b->PublicKey() + " 10.88.0.0/24");
  Push(a, "mod", {b});
  Push(b, "mod", {a});
  EXPECT_TRUE(WaitRoute(a, std::string("10.88.0.0/24 dev ") + kDefaultDevice, true)) << a->Routes();
  ExpectConnected({a, b}, 30s);
  auto peer = a->WgPeerOf(*b);
  ASSERT_TRUE(peer.has_value());
  EXPECT_EQ(peer->allowed_ips, b->TunnelIp() + "/32 10.88.0.0/24");
  EXPECT_NE(a->Routes().find("10.88.0.0/24"), std::string::npos) << a->Routes();

  // A member that registers while the others run: it gets them from the
  // full list, they get it from an "add".
  Join({c});
  Push(nullptr, "add", {c});
  ExpectConnected({a, b, c});

  Leave(a);
  Leave(b, SIGTERM);
  Leave(c);
}

}  // namespace
}  // namespace kelm::testmesh
