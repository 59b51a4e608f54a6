// Agents in network namespaces of the test's own, through a real TURN
// server at its defaults (which relays to no loopback address).
#include "ice/agent_pair_test.h"
#include "ice/testing/turn_server.h"
#include "tests/net/busy.h"
#include "tests/net/netns.h"
#include "util/format.h"

namespace kelm::ice {
namespace {

using namespace std::chrono_literals;

class AgentSystem : public AgentPair {
 protected:
  void SetUp() override { KELM_REQUIRE_SYSTEM_TEST(); }
};

// Relay candidates only: A and the server in one namespace, B in another
// one beside it.
TEST_F(AgentSystem, ConnectsThroughTurnRelay) {
  auto na = testnet::NetNs::Create();
  auto nb = testnet::NetNs::Create();
  ASSERT_TRUE(na && nb);
  ASSERT_FALSE(testnet::AddVethPair(**na, testnet::UniqueName("ta"), "10.77.0.1/24", **nb,
                                    testnet::UniqueName("tb"), "10.77.0.2/24"));
  auto turn =
      testing::TurnServer::StartIn(**na, {"10.77.0.1"}, "10.77.0.1", 3478, "kelm", "secret");
  ASSERT_TRUE(turn) << turn.error().Message();
  auto relayOnly = [] {
    AgentConfig c;
    auto url = ParseURL("turn:10.77.0.1:3478?transport=udp");
    EXPECT_TRUE(url.ok());
    url->Username = "kelm";
    url->Password = "secret";
    c.Urls = {*url};
    c.CandidateTypes = {CandidateType::Relay};
    return c;
  };
  Make(relayOnly(), relayOnly());
  // Sockets are made in the namespace of the thread that gathers, which
  // the dial and the accept do.
  auto credA = a_.agent->GetLocalUserCredentials();
  auto credB = b_.agent->GetLocalUserCredentials();
  ASSERT_TRUE(credA.ok() && credB.ok());
  Result<std::shared_ptr<Conn>> dialed = ErrClosed, accepted = ErrClosed;
  auto accepting = std::async(std::launch::async, [&] {
    return (*nb)->Run([&] {
      EXPECT_TRUE(b_.agent->GatherCandidates().ok());
      accepted = b_.agent->Accept(Background(), credA->first, credA->second);
    });
  });
  ASSERT_FALSE((*na)->Run([&] {
    EXPECT_TRUE(a_.agent->GatherCandidates().ok());
    dialed = a_.agent->Dial(Background(), credB->first, credB->second);
  }));
  ASSERT_FALSE(accepting.get());
  ASSERT_TRUE(dialed.ok()) << dialed.error().Message();
  ASSERT_TRUE(accepted.ok()) << accepted.error().Message();
  auto ca = *dialed, cb = *accepted;
  testing::Inbox inA(ca), inB(cb);
  ExpectDatagram(*ca, inB, "relayed one way");
  ExpectDatagram(*cb, inA, "relayed the other way");
  auto pair = a_.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->Local.Type, CandidateType::Relay);
  EXPECT_EQ(pair->Remote.Type, CandidateType::Relay);
  EXPECT_EQ(pair->Local.Address, "10.77.0.1");
  {
    util::MutexLock l(a_.mu);
    for (const auto& c : a_.candidates) EXPECT_EQ(c.Type, CandidateType::Relay) << c.Marshal();
  }

  // Closing releases the allocations on the server, which answers; the
  // ICE thread keeps reading for that and is idle meanwhile: the process is
  // about as busy as in a second of the open agents before. A spinning
  // thread would be busy for the whole second (its figure is kelm_bench's
  // and mesh_bench's; this only tells a spin from work).
  auto busy = testnet::BusyTime();
  std::this_thread::sleep_for(1s);
  auto idle = testnet::BusyTime() - busy;
  busy = testnet::BusyTime();
  ASSERT_TRUE(a_.agent->Close().ok());
  std::this_thread::sleep_for(1s);
  auto closing = testnet::BusyTime() - busy;
  EXPECT_LT(closing - idle, 500ms)
      << "the ICE thread spins while the agent closes: busy for " << closing.count() / 1000000
      << " ms of 1 s (open: " << idle.count() / 1000000 << " ms)";
}

}  // namespace
}  // namespace kelm::ice
