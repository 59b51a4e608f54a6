// The mesh harness itself, before any kelm connects: every member reaches
// the devserver (it registers), LAN members see each other, the NAT
// hides them from the public side, a block keeps two LANs apart, and
// nothing is left afterwards.
#include "tests/mesh/mesh.h"

#include <gtest/gtest.h>

#include "cmd/child_process.h"
#include "tests/mesh/process_stats.h"
#include "tests/net/netns.h"

namespace kelm::testmesh {
namespace {

TEST(MeshHarness, TopologyReachesTheServerFromEverywhere) {
  KELM_REQUIRE_SYSTEM_TEST();
  auto mesh = Mesh::Create({.server_names = {KELM_DEFAULT_SERVER}});
  ASSERT_TRUE(mesh) << mesh.error().Message();
  auto lan1 = (*mesh)->AddLan();
  auto lan2 = (*mesh)->AddLan();
  ASSERT_TRUE(lan1 && lan2);
  auto a = (*mesh)->AddMember("a", *lan1);
  auto b = (*mesh)->AddMember("b", *lan1);
  auto c = (*mesh)->AddMember("c", *lan2);
  auto p = (*mesh)->AddMember("p", nullptr);
  ASSERT_TRUE(a && b && c && p);
  Error err;
  err = (*mesh)->BlockBetween(**lan1, **lan2);
  ASSERT_FALSE(err) << err.Message();

  // Registration over HTTPS from every kind of place; by the default
  // host's name through the member's own hosts file too.
  for (Member* m : {*a, *b, *p}) {
    err = m->Init();
    ASSERT_FALSE(err) << err.Message();
  }
  err = (*c)->Init(/*default_server=*/true);
  ASSERT_FALSE(err) << err.Message();
  auto peers = (*mesh)->server().ControlOk("peers");
  ASSERT_TRUE(peers);
  for (Member* m : {*a, *b, *c, *p}) {
    EXPECT_NE(peers->find(m->PublicKey()), std::string::npos) << m->name();
    EXPECT_EQ(m->TunnelIp().rfind("100.100.", 0), 0u) << m->name();
  }

  EXPECT_TRUE((*a)->Ping((*b)->lan_ip(), 5s));
  EXPECT_TRUE((*a)->Ping((*p)->lan_ip(), 5s));   // out through the NAT
  EXPECT_FALSE((*p)->Ping((*a)->lan_ip(), 2s));  // no way in
  EXPECT_TRUE((*p)->Ping((*lan1)->public_ip(), 5s));
  EXPECT_FALSE((*a)->Ping((*lan2)->public_ip(), 2s));  // blocked between the LANs
  EXPECT_TRUE((*c)->Ping(kServerIp, 5s));

  for (Member* m : {*a, *b, *c, *p}) {
    Error left = m->CheckNothingLeft();
    EXPECT_FALSE(left) << left.Message();
  }
  mesh->reset();
  EXPECT_TRUE(testnet::LiveChildren().empty());
}

// What a stuck kelm is shown with: where its threads wait, while it runs,
// and a plain word once it is gone.
TEST(ProcessStats, ThreadStacksShowWhereAProcessWaits) {
  cmd::SpawnOptions o;
  o.name = "sleep";
  o.args = {"30"};
  auto child = cmd::ChildProcess::Start(o);
  ASSERT_TRUE(child) << child.error().Message();
  pid_t pid = (*child)->pid();
  std::string stacks = ThreadStacks(pid);
  // gdb's frames, or the thread's name and kernel wait without it
  EXPECT_TRUE(stacks.find("#0 ") != std::string::npos ||
              stacks.find(" sleep: ") != std::string::npos)
      << stacks;
  (*child)->Signal(SIGKILL);
  (*child)->Wait();
  EXPECT_EQ(ThreadStacks(pid), "(no threads: the process is gone)");
}

}  // namespace
}  // namespace kelm::testmesh
