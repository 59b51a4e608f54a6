// A mesh of real kelm members heals by itself: the signal service
// restarts, the management service is down for 10 s, a member crashes and
// comes back; and kelm up ends cleanly on an interrupt during a back-off
// wait.
#include <gtest/gtest.h>

#include "tests/e2e/mesh_fixture.h"

namespace kelm::testmesh {
namespace {

using Clock = std::chrono::steady_clock;

TEST_F(MeshTest, HealsAfterSignalRestartManagementOutageAndCrash) {
  Lan* lan = AddLan();
  Member* a = Add("a", lan);
  Member* b = Add("b", lan);
  Member* c = Add("c", nullptr);
  Join({a, b});
  ExpectConnected({a, b});
  // c registers now; the others learn of it only through an "add" later.
  Error err = c->Init();
  ASSERT_FALSE(err) << err.Message();

  // The signal service goes away and comes back. The tunnel carries on
  // meanwhile; afterwards new connections need the new streams: "mod" on
  // both sides makes both connect anew through them.
  Control("stop-signal");
  EXPECT_TRUE(a->Ping(*b, 5s));
  std::this_thread::sleep_for(3s);
  Control("start-signal");
  Push(a, "mod", {b});
  Push(b, "mod", {a});
  // The old connection goes first.
  EXPECT_TRUE(WaitPeer(a, b, false));
  ExpectConnected({a, b}, 120s);

  // The management service is down for 10 s. The members already
  // connected stay so; a member that starts meanwhile keeps retrying. An
  // interrupt during its back-off wait ends it cleanly.
  Control("stop-management");
  auto down = Clock::now();
  ASSERT_FALSE(c->Up());
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(c->Running());
  Leave(c, SIGINT);
  ASSERT_FALSE(c->Up());
  EXPECT_TRUE(a->Ping(*b, 5s));
  std::this_thread::sleep_until(down + 10s);
  Control("start-management");
  Push(nullptr, "add", {c});
  ExpectConnected({a, b, c}, 120s);

  // b crashes: its device goes with it. Started again, it is back in the
  // mesh with everyone.
  b->Kill();
  Error left = b->CheckNothingLeft();
  EXPECT_FALSE(left) << left.Message();
  ASSERT_FALSE(b->Up());
  ExpectConnected({a, b, c}, 150s);

  Leave(a);
  Leave(b, SIGTERM);
  Leave(c);
}

}  // namespace
}  // namespace kelm::testmesh
