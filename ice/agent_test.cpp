// Two agents in one process, on loopback, swapping their candidates
// directly.
#include "ice/agent_pair_test.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#include <thread>
#include <vector>

#include "tests/support/threads.h"
#include "util/format.h"

namespace kelm::ice {
namespace {

using namespace std::chrono_literals;

TEST_F(AgentPair, ConnectsAndCarriesDatagramsBothWays) {
  Make(LoopbackConfig(), LoopbackConfig());
  // What comes before a receiver is there: the last datagram is kept for
  // it, the earlier ones are dropped.
  auto [ca, cb] = Connect();
  ASSERT_TRUE(ca && cb);
  for (std::string early : {"early and dropped", "early and kept"}) {
    ASSERT_TRUE(ca->Write(reinterpret_cast<const uint8_t*>(early.data()), early.size()).ok());
    std::this_thread::sleep_for(100ms);
  }
  testing::Inbox inA(ca), inB(cb);
  EXPECT_EQ(inB.Read(), "early and kept");

  ExpectDatagram(*ca, inB, "from the dialling side");
  ExpectDatagram(*cb, inA, "from the accepting side");
  ExpectDatagram(*ca, inB, std::string(1400, 'x'));

  // The two ends agree on the path, which is loopback host to host.
  EXPECT_EQ(ca->LocalAddr().Address, cb->RemoteAddr().Address);
  EXPECT_EQ(ca->RemoteAddr().Address, cb->LocalAddr().Address);
  EXPECT_EQ(ca->LocalAddr().Network, "udp");
  EXPECT_EQ(ca->LocalAddr().Address.rfind("127.0.0.1:", 0), 0u);
  auto pair = a_.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->Local.Type, CandidateType::Host);
  EXPECT_EQ(pair->Remote.Type, CandidateType::Host);
  EXPECT_EQ(util::Sprintf("%s:%d", pair->Remote.Address, pair->Remote.Port),
            ca->RemoteAddr().Address);

  util::MutexLock l(a_.mu);
  ASSERT_FALSE(a_.candidates.empty());
  for (const auto& c : a_.candidates) EXPECT_EQ(c.Address, "127.0.0.1");
  EXPECT_TRUE(a_.gathering_done);
  EXPECT_TRUE(a_.pair.has_value());
  ASSERT_FALSE(a_.states.empty());
  EXPECT_EQ(a_.states.front(), ConnectionState::Checking);
}

TEST_F(AgentPair, CredentialsAreFreshAndIceChars) {
  Make(LoopbackConfig(), LoopbackConfig());
  auto ca = a_.agent->GetLocalUserCredentials();
  auto cb = b_.agent->GetLocalUserCredentials();
  ASSERT_TRUE(ca.ok() && cb.ok());
  EXPECT_NE(ca->first, cb->first);
  EXPECT_GE(ca->first.size(), 4u);
  EXPECT_GE(ca->second.size(), 22u);
  EXPECT_EQ(ca->first.find(':'), std::string::npos);
  EXPECT_EQ(ca->second.find(':'), std::string::npos);
}

// A receiver that counts, and may be made to wait inside a call.
struct CountingReceiver : Receiver {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::chrono::milliseconds hold{0};
  void OnDatagram(const uint8_t*, size_t) override {
    inside = true;
    std::this_thread::sleep_for(hold);
    ++calls;
    inside = false;
  }
};

TEST_F(AgentPair, CloseEndsTheReceiverAndLaterCalls) {
  Make(LoopbackConfig(), LoopbackConfig());
  auto [ca, cb] = Connect();
  ASSERT_TRUE(ca && cb);
  CountingReceiver r;
  r.hold = 300ms;
  cb->SetReceiver(&r);
  uint8_t buf[16] = {};
  ASSERT_TRUE(ca->Write(buf, sizeof buf).ok());
  for (int i = 0; i < 100 && !r.inside; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(r.inside) << "the datagram did not arrive";
  // Close waits for a receiver call under way; none comes after it.
  ASSERT_TRUE(b_.agent->Close().ok());
  EXPECT_FALSE(r.inside);
  int calls = r.calls;
  (void)ca->Write(buf, sizeof buf);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.calls, calls);
  cb->SetReceiver(nullptr);

  EXPECT_EQ(cb->Write(buf, sizeof buf).error(), ErrClosed);
  Datagram d{buf, sizeof buf};
  EXPECT_EQ(cb->WriteBatch(&d, 1), 0u);
  Candidate first = [&] {
    util::MutexLock l(a_.mu);
    return a_.candidates.front();
  }();
  EXPECT_EQ(b_.agent->AddRemoteCandidate(first), ErrClosed);
  EXPECT_TRUE(b_.agent->Close().ok());
  EXPECT_TRUE(b_.WaitState(ConnectionState::Closed, 0ms));
}

TEST_F(AgentPair, VanishedPeerIsReportedFailed) {
  Make(LoopbackConfig(), LoopbackConfig());
  auto [ca, cb] = Connect();
  ASSERT_TRUE(ca && cb);
  testing::Inbox inB(cb);
  ExpectDatagram(*ca, inB, "ping");
  auto vanished = std::chrono::steady_clock::now();
  ASSERT_TRUE(b_.agent->Close().ok());
  // Consent freshness notices within about ten seconds; the bound here
  // only keeps a broken build from hanging.
  EXPECT_TRUE(a_.WaitState(ConnectionState::Failed, 30s));
  auto took = std::chrono::steady_clock::now() - vanished;
  std::printf(
      "vanished peer reported after %s\n",
      util::DurationString(std::chrono::duration_cast<std::chrono::milliseconds>(took)).c_str());
}

TEST_F(AgentPair, NoRemoteCandidatesFailsAfterFailedTimeout) {
  AgentConfig quick = LoopbackConfig();
  quick.FailedTimeout = 1s;
  Make(quick, LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto cb = b_.agent->GetLocalUserCredentials();
  auto dialed = a_.agent->Dial(Background(), cb->first, cb->second);
  ASSERT_FALSE(dialed.ok());
  // The state change is reported on the ICE thread, which may run a moment
  // after the dial has returned.
  EXPECT_TRUE(a_.WaitState(ConnectionState::Failed, 5s));
}

TEST_F(AgentPair, DialEndsWithItsContext) {
  Make(LoopbackConfig(), LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto dialed = a_.agent->Dial(ctx, "remoteufrag", "remotepasswordremotepassword");
  canceller.join();
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error(), ErrCanceled);
}

TEST_F(AgentPair, CloseEndsDial) {
  Make(LoopbackConfig(), LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto dialing = std::async(std::launch::async, [this] {
    return a_.agent->Dial(Background(), "remoteufrag", "remotepasswordremotepassword");
  });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(a_.agent->Close().ok());
  auto dialed = dialing.get();
  ASSERT_FALSE(dialed.ok());
  EXPECT_EQ(dialed.error(), ErrClosed);
}

TEST_F(AgentPair, FilterDecidesTheAddresses) {
  std::vector<std::string> asked;
  AgentConfig none;
  none.IncludeLocalOnlyAddresses = true;
  none.InterfaceFilter = [&asked](const std::string& name) {
    asked.push_back(name);
    return false;
  };
  Make(none, LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto cb = b_.agent->GetLocalUserCredentials();
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  (void)a_.agent->Dial(ctx, cb->first, cb->second);
  util::MutexLock l(a_.mu);
  EXPECT_TRUE(a_.gathering_done);
  EXPECT_TRUE(a_.candidates.empty());
  EXPECT_NE(std::find(asked.begin(), asked.end(), "lo"), asked.end());
}

// Runs `fn` on a thread of its own on which every netlink socket is refused
// with EMFILE, as when the process has no descriptor left. A seccomp filter
// without TSYNC binds that one thread only, so the rest of the process (the
// ICE loop, the sanitizers' runtime, which checks memory through a pipe) goes
// on with its descriptors.
template <typename Fn>
void WithoutNetlinkSockets(Fn fn) {
  std::thread t([&] {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog), 0);
    fn();
  });
  t.join();
}

// Listing the addresses takes a netlink socket: without one gathering
// fails at once instead of at the ICE time-out.
TEST_F(AgentPair, GatheringFailsWhenTheAddressesCannotBeListed) {
  Make(LoopbackConfig(), LoopbackConfig(), /*forward=*/false);
  Error err;
  WithoutNetlinkSockets([&] { err = a_.agent->GatherCandidates(); });
  EXPECT_EQ(err.Message(), "failed listing network interfaces: too many open files");
  // Nothing was started: the agent may gather once the system can list them.
  EXPECT_TRUE(a_.agent->GatherCandidates().ok());
}

TEST_F(AgentPair, RemoteCandidatesThatCannotBeUsedAreRefused) {
  Make(LoopbackConfig(), LoopbackConfig(), /*forward=*/false);
  auto cb = b_.agent->GetLocalUserCredentials();
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  auto [ctx, cancel] = WithCancel(Background());
  auto dialing = std::async(std::launch::async,
                            [&, ctx = ctx] { return a_.agent->Dial(ctx, cb->first, cb->second); });
  std::this_thread::sleep_for(50ms);
  for (const char* text : {"1 1 udp 2130706431 0a1b2c3d.local 5000 typ host",
                           "1 1 udp 2130706431 2001:db8::1 5000 typ host",
                           "1 1 tcp 2130706431 127.0.0.1 5000 typ host",
                           "1 2 udp 2130706431 127.0.0.1 5000 typ host"}) {
    SCOPED_TRACE(text);
    auto c = ParseCandidate(text);
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(a_.agent->AddRemoteCandidate(*c).ok());
  }
  cancel();
  EXPECT_FALSE(dialing.get().ok());
}

// Loopback and link-local addresses are only for agents that ask for
// them: without the setting none is gathered, and remote ones are refused.
TEST_F(AgentPair, LocalOnlyAddressesOnlyWhenAskedFor) {
  AgentConfig plain;
  plain.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  Make(plain, LoopbackConfig(), /*forward=*/false);
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  ASSERT_TRUE(b_.agent->GatherCandidates().ok());
  auto cb = b_.agent->GetLocalUserCredentials();
  auto [ctx, cancel] = WithCancel(Background());
  auto dialing = std::async(std::launch::async,
                            [&, ctx = ctx] { return a_.agent->Dial(ctx, cb->first, cb->second); });
  {
    util::MutexLock l(a_.mu);
    EXPECT_TRUE(a_.WaitGatheringDone(5s));
    EXPECT_TRUE(a_.candidates.empty()) << a_.candidates.front().Marshal();
  }
  struct Case {
    const char* text;
    bool added;
  } cases[] = {
      {"1 1 udp 2130706431 127.0.0.1 5000 typ host", false},
      {"1 1 udp 2130706431 127.1.2.3 5000 typ host", false},
      {"1 1 udp 2130706431 169.254.3.4 5000 typ host", false},
      {"1 1 udp 1694498815 127.0.0.1 5000 typ srflx raddr 10.0.0.7 rport 4000", false},
      {"1 1 udp 2130706431 10.1.2.3 5000 typ host", true},
      {"1 1 udp 2130706431 169.255.0.1 5000 typ host", true},
  };
  std::this_thread::sleep_for(50ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = ParseCandidate(c.text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(a_.agent->AddRemoteCandidate(*parsed).ok(), c.added);
  }
  cancel();
  EXPECT_FALSE(dialing.get().ok());
}

// Connect without waiting: the two sides connect through it, and each way
// it can end (its context, Close, a second Connect) gives one result, once.
TEST_F(AgentPair, ConnectGivesItsResultOnceWithoutWaiting) {
  struct Got {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Result<std::shared_ptr<Conn>>> results;
    Agent::Connected Done() {
      return [this](Result<std::shared_ptr<Conn>> r) {
        std::lock_guard l(mu);
        results.push_back(std::move(r));
        cv.notify_all();
      };
    }
    bool Wait(size_t n) {
      std::unique_lock l(mu);
      return cv.wait_for(l, 10s, [&] { return results.size() >= n; });
    }
  };
  Make(LoopbackConfig(), LoopbackConfig());
  auto ca = a_.agent->GetLocalUserCredentials();
  auto cb = b_.agent->GetLocalUserCredentials();
  ASSERT_TRUE(a_.agent->GatherCandidates().ok());
  ASSERT_TRUE(b_.agent->GatherCandidates().ok());
  Got dialed, accepted, again;
  a_.agent->Connect(Background(), true, cb->first, cb->second, dialed.Done());
  b_.agent->Connect(Background(), false, ca->first, ca->second, accepted.Done());
  // A second Connect is refused at once; the first one keeps its caller.
  a_.agent->Connect(Background(), true, cb->first, cb->second, again.Done());
  ASSERT_TRUE(again.Wait(1));
  EXPECT_EQ(again.results[0].error().Message(), "the ICE agent is already connecting");
  ASSERT_TRUE(dialed.Wait(1) && accepted.Wait(1));
  ASSERT_TRUE(dialed.results[0].ok()) << dialed.results[0].error().Message();
  ASSERT_TRUE(accepted.results[0].ok()) << accepted.results[0].error().Message();
  testing::Inbox inB(*accepted.results[0]);
  ExpectDatagram(**dialed.results[0], inB, "through Connect");
  ASSERT_TRUE(a_.agent->Close().ok());
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard l(dialed.mu);
    EXPECT_EQ(dialed.results.size(), 1u);
  }

  struct Case {
    const char* what;
    bool cancel_first;  // else the context ends, or Close comes, while it connects
    bool close;
    Error want;
  } cases[] = {
      {"context ended before", true, false, ErrCanceled},
      {"context ends while connecting", false, false, ErrCanceled},
      {"closed while connecting", false, true, ErrClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto agent = NewAgent(LoopbackConfig());
    ASSERT_TRUE(agent.ok());
    ASSERT_TRUE((*agent)->GatherCandidates().ok());
    auto [ctx, cancel] = WithCancel(Background());
    if (c.cancel_first) cancel();
    Got got;
    (*agent)->Connect(ctx, true, "remoteufrag", "remotepasswordremotepassword", got.Done());
    std::this_thread::sleep_for(50ms);
    if (!c.cancel_first) {
      {
        std::lock_guard l(got.mu);
        EXPECT_TRUE(got.results.empty());
      }
      if (c.close) {
        ASSERT_TRUE((*agent)->Close().ok());
      } else {
        cancel();
      }
    }
    ASSERT_TRUE(got.Wait(1));
    EXPECT_EQ(got.results[0].error(), c.want);
    cancel();
    ASSERT_TRUE((*agent)->Close().ok());
    std::this_thread::sleep_for(50ms);
    std::lock_guard l(got.mu);
    EXPECT_EQ(got.results.size(), 1u);
  }
}

// An agent whose attempt ends before it gathers or connects holds no
// descriptor (the ICE library's agent comes only then), and its
// credentials are the ones it connects with.
TEST_F(AgentPair, AgentsThatNeitherGatherNorConnectHoldNoDescriptor) {
  const size_t before = testsupport::OpenDescriptors();
  std::vector<std::shared_ptr<Agent>> idle;
  for (int i = 0; i < 200; ++i) {
    auto agent = NewAgent(LoopbackConfig());
    ASSERT_TRUE(agent.ok());
    ASSERT_TRUE((*agent)->GetLocalUserCredentials().ok());
    idle.push_back(*agent);
  }
  EXPECT_LE(testsupport::OpenDescriptors(), before + 5);
  for (auto& a : idle) EXPECT_TRUE(a->Close().ok());
  idle.clear();
  // The credentials handed out before the agent was made are those it
  // checks with: the pair connects.
  Make(LoopbackConfig(), LoopbackConfig());
  auto [ca, cb] = Connect();
  EXPECT_TRUE(ca && cb);
  EXPECT_GT(testsupport::OpenDescriptors(), before);
}

}  // namespace
}  // namespace kelm::ice
