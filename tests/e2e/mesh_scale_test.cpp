// A member whose management service lists many members that never come
// online, under a task limit as a service manager sets one: far fewer
// tasks than listed members. It stays up, reaches the member that is
// there, and stops cleanly.
#include <gtest/gtest.h>

#include "tests/e2e/mesh_fixture.h"
#include "tests/support/task_limit.h"

namespace kelm::testmesh {
namespace {

class ScaleMesh : public MeshTest {
 protected:
  void SetUp() override { StartMesh({.turn = false}); }
};

TEST_F(ScaleMesh, ManyAbsentMembersUnderATaskLimit) {
  constexpr int kAbsent = 1000;
  // kelm's own threads, wireguard-go's and the shell's, with room; a thread
  // or a socket per listed member would need ten times as many.
  constexpr int kTasks = 100;
  auto limit = testsupport::TaskLimit::Make(kTasks);
  ASSERT_TRUE(limit) << limit.error().Message();

  Lan* lan = AddLan();
  Member* a = Add("a", lan);
  Member* b = Add("b", lan);
  ASSERT_NO_FATAL_FAILURE(Init({a, b}));
  Control("add-absent " + std::to_string(kAbsent));
  Error err = a->UpIn((*limit)->ProcsFile(), "info");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(b->Up());
  ExpectConnected({a, b});
  EXPECT_TRUE(a->Running());
  auto tasks = (*limit)->Current();
  ASSERT_TRUE(tasks) << tasks.error().Message();
  EXPECT_GT(*tasks, 1) << "kelm is not in the limited group";
  auto refused = (*limit)->Refused();
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ(*refused, 0) << "kelm asked for more tasks than the limit";

  Leave(a);
  Leave(b);
}

}  // namespace
}  // namespace kelm::testmesh
