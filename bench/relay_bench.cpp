// One datagram at a time through the relayed way, each direction, against
// the same datagrams sent from one loopback socket straight to another.
//
// Both ICE ends and the proxy's copy tasks run on the process's one ICE
// thread; the remote end's receiver signals each arrival on an eventfd.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "bench/relay.h"
#include "client/internal/proxy/wireguard_proxy.h"
#include "ice/testing/loopback_pair.h"
#include "ice/testing/loopback_udp.h"
#include "iface/iface.h"
#include "tests/net/netns.h"
#include "util/errno_text.h"
#include "util/format.h"
#include "util/key.h"
#include "util/unique_fd.h"

namespace kelm::bench {
namespace {

using Udp = ice::testing::LoopbackUdp;

// How long a benchmark waits for a datagram before it reports it lost.
constexpr int kLostAfterMs = 5000;

struct Relay : ice::Receiver {
  std::shared_ptr<iface::WGIface> wg;
  ice::testing::LoopbackPair ice;  // ca is the proxy's, cb the remote end
  std::shared_ptr<proxy::WireguardProxy> proxy;
  std::unique_ptr<Udp> wgPort;  // where WireGuard would listen
  // The remote end's receiver: every datagram that reaches cb bumps
  // `arrived`.
  util::UniqueFd arrived;  // an eventfd
  bool receiving = false;

  Error SetUp();
  void OnDatagram(const uint8_t*, size_t) override { (void)eventfd_write(arrived.get(), 1); }
  ~Relay() override;
};

std::string why_no_relay = "the relayed way was not set up";
std::unique_ptr<Relay> relay;
bool relay_tried = false;

Error Relay::SetUp() {
  auto [made, err] = iface::NewWGIFace(testnet::UniqueName("bn"), "100.100.0.1/24", 1280);
  if (err) return err;
  if (Error e = made->Create()) return e;
  wg = made;
  if (Error e = wg->Configure(util::GeneratePrivateKey().String(), 51820)) return e;
  if (Error e = ice.Connect()) return e;
  arrived = util::UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!arrived) return util::Errorf("eventfd: %s", util::ErrnoText(errno));
  ice.cb->SetReceiver(this);
  receiving = true;

  wgPort = std::make_unique<Udp>();
  proxy::Config pc;
  pc.WgAddr = "100.100.0.1/24";
  pc.WgListenAddr = util::Sprintf("127.0.0.1:%d", wgPort->port);
  pc.RemoteKey = util::GeneratePrivateKey().PublicKey().String();
  pc.WgInterface = wg;
  pc.AllowedIps = "100.100.0.2/32";
  proxy = proxy::NewWireguardProxy(pc);
  if (Error e = proxy->Start(ice.ca)) return e;
  // The relay socket's port, which is WireGuard's peer endpoint.
  std::string probe = "probe";
  (void)ice.cb->Write(reinterpret_cast<const uint8_t*>(probe.data()), probe.size());
  auto got = wgPort->Receive(std::chrono::milliseconds(kLostAfterMs));
  if (!got) return NewError("no datagram came through the relay");
  wgPort->Connect(got->second);
  timeval tv{kLostAfterMs / 1000, 0};
  setsockopt(wgPort->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return {};
}

Relay::~Relay() {
  // The owner's order: the ICE agent first, then the proxy.
  if (receiving) ice.cb->SetReceiver(nullptr);
  if (ice.a) IgnoreError(ice.a->Close(), "a destructor has no one to tell");
  if (proxy) IgnoreError(proxy->Close(), "a destructor has no one to tell");
  if (ice.b) IgnoreError(ice.b->Close(), "a destructor has no one to tell");
  if (wg) IgnoreError(wg->Close(), "a destructor has no one to tell");
}

Relay* TheRelay(benchmark::State& state) {
  if (!relay_tried && why_no_relay.empty()) {
    relay_tried = true;
    relay = std::make_unique<Relay>();
    if (Error err = relay->SetUp()) {
      why_no_relay = "setting up the relayed way: " + err.Message();
      relay.reset();
    }
  }
  if (!relay) state.SkipWithError(why_no_relay.c_str());
  return relay.get();
}

// WireGuard's side to the remote ICE end: the proxy's proxyToRemote.
void BM_RelayedToRemote(benchmark::State& state) {
  Relay* r = TheRelay(state);
  if (!r) return;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 'x');
  AllocationCounters allocs(state, AllocationCounters::OtherThreads{});
  for (auto _ : state) {
    if (send(r->wgPort->fd, out.data(), out.size(), 0) < 0) {
      state.SkipWithError("the relay socket does not take datagrams");
      break;
    }
    pollfd p{r->arrived.get(), POLLIN, 0};
    eventfd_t n = 0;
    if (poll(&p, 1, kLostAfterMs) != 1 || eventfd_read(r->arrived.get(), &n) != 0) {
      state.SkipWithError("a datagram did not come through the relay to the remote end");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The remote ICE end to WireGuard's side: the proxy's proxyToLocal.
void BM_RelayedFromRemote(benchmark::State& state) {
  Relay* r = TheRelay(state);
  if (!r) return;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 'x');
  uint8_t in[1500];
  AllocationCounters allocs(state, AllocationCounters::OtherThreads{});
  for (auto _ : state) {
    auto sent = r->ice.cb->Write(out.data(), out.size());
    if (!sent) {
      state.SkipWithError(("the remote end cannot send: " + sent.error().Message()).c_str());
      break;
    }
    if (recv(r->wgPort->fd, in, sizeof in, 0) < 0) {
      state.SkipWithError("a datagram from the remote end did not come through the relay");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The same datagrams from one loopback socket straight to another.
void BM_Direct(benchmark::State& state) {
  Udp from, to;
  from.Connect(to.port);
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 'x');
  uint8_t in[1500];
  for (auto _ : state) {
    send(from.fd, out.data(), out.size(), 0);
    benchmark::DoNotOptimize(recv(to.fd, in, sizeof in, 0));
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The work runs on two threads (the benchmark's and the ICE thread): rates
// are per second of wall time.
BENCHMARK(BM_Direct)->Arg(64)->Arg(512)->Arg(1400)->UseRealTime();
BENCHMARK(BM_RelayedToRemote)->Arg(64)->Arg(512)->Arg(1400)->UseRealTime();
BENCHMARK(BM_RelayedFromRemote)->Arg(64)->Arg(512)->Arg(1400)->UseRealTime();

}  // namespace

void AllowRelay(std::string why_not) { why_no_relay = std::move(why_not); }

void TearDownRelay() { relay.reset(); }

}  // namespace kelm::bench
