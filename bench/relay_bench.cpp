// The relayed way against plain UDP: datagrams and bytes per second from a
// UDP socket that stands where WireGuard's listen port is, through
// WireguardProxy and an ICE connection to the reader at the other ICE end
// (and back), compared with the same datagrams from one loopback socket to
// another. Everything runs in a network namespace of its own, with a real
// wireguard-go device for the proxy's peer update; needs root.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "client/internal/proxy/wireguard_proxy.h"
#include "ice/testing/loopback_udp.h"
#include "iface/iface.h"
#include "tests/net/netns.h"
#include "util/format.h"
#include "util/key.h"
#include "util/task_group.h"

namespace kelm {
namespace {

using Udp = ice::testing::LoopbackUdp;

// The relayed path, set up once.
struct Relay {
  std::shared_ptr<iface::WGIface> wg;
  std::shared_ptr<ice::Agent> a, b;
  std::shared_ptr<ice::Conn> ca, cb;
  std::shared_ptr<proxy::WireguardProxy> proxy;
  std::unique_ptr<Udp> wgPort;  // where WireGuard would listen
  util::TaskGroup tasks;
};
Relay* relay = nullptr;

Error SetUpRelay(Relay& r) {
  auto [wg, err] = iface::NewWGIFace(testnet::UniqueName("bn"), "100.100.0.1/24", 1280);
  if (err) return err;
  if (Error e = wg->Create()) return e;
  r.wg = wg;
  if (Error e = wg->Configure(util::GeneratePrivateKey().String(), 51820)) return e;

  ice::AgentConfig config;
  config.InterfaceFilter = [](const std::string& name) { return name == "lo"; };
  r.a = *ice::NewAgent(config);
  r.b = *ice::NewAgent(config);
  auto forward = [&r](const std::shared_ptr<ice::Agent>& from, std::weak_ptr<ice::Agent> to) {
    from->OnCandidate([&r, to](const std::optional<ice::Candidate>& c) {
      if (!c) return;
      r.tasks.Go([to, c = *c] {
        if (auto agent = to.lock()) (void)agent->AddRemoteCandidate(c);
      });
    });
  };
  forward(r.a, r.b);
  forward(r.b, r.a);
  auto credA = *r.a->GetLocalUserCredentials();
  auto credB = *r.b->GetLocalUserCredentials();
  if (Error e = r.a->GatherCandidates()) return e;
  if (Error e = r.b->GatherCandidates()) return e;
  auto accepted = std::async(std::launch::async,
                             [&] { return r.b->Accept(Background(), credA.first, credA.second); });
  auto dialed = r.a->Dial(Background(), credB.first, credB.second);
  auto acc = accepted.get();
  if (!dialed) return dialed.error();
  if (!acc) return acc.error();
  r.ca = *dialed;
  r.cb = *acc;

  r.wgPort = std::make_unique<Udp>();
  proxy::Config pc;
  pc.WgAddr = "100.100.0.1/24";
  pc.WgListenAddr = util::Sprintf("127.0.0.1:%d", r.wgPort->port);
  pc.RemoteKey = util::GeneratePrivateKey().PublicKey().String();
  pc.WgInterface = wg;
  pc.AllowedIps = "100.100.0.2/32";
  r.proxy = proxy::NewWireguardProxy(pc);
  if (Error e = r.proxy->Start(r.ca)) return e;
  // The relay socket's port, which is WireGuard's peer endpoint.
  auto probe = std::string("probe");
  (void)r.cb->Write(reinterpret_cast<const uint8_t*>(probe.data()), probe.size());
  sockaddr_in from{};
  socklen_t len = sizeof from;
  char buf[64];
  if (recvfrom(r.wgPort->fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) {
    return NewError("no datagram came through the relay");
  }
  r.wgPort->Connect(ntohs(from.sin_port));
  return {};
}

void TearDownRelay(Relay& r) {
  if (r.a) r.a->Close();
  if (r.proxy) (void)r.proxy->Close();
  if (r.b) r.b->Close();
  r.tasks.Wait();
  if (r.wg) (void)r.wg->Close();
}

// WireGuard's side to the remote ICE end.
void BM_RelayedToRemote(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 'x');
  uint8_t in[1500];
  for (auto _ : state) {
    send(relay->wgPort->fd, out.data(), out.size(), 0);
    auto n = relay->cb->Read(in, sizeof in);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// The remote ICE end to WireGuard's side.
void BM_RelayedFromRemote(benchmark::State& state) {
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)), 'x');
  uint8_t in[1500];
  for (auto _ : state) {
    (void)relay->cb->Write(out.data(), out.size());
    benchmark::DoNotOptimize(recv(relay->wgPort->fd, in, sizeof in, 0));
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

BENCHMARK(BM_Direct)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_RelayedToRemote)->Arg(64)->Arg(512)->Arg(1400);
BENCHMARK(BM_RelayedFromRemote)->Arg(64)->Arg(512)->Arg(1400);

}  // namespace
}  // namespace kelm

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (std::string why = kelm::testnet::SystemTestBlocker(); !why.empty()) {
    std::fprintf(stderr, "relay_bench: %s\n", why.c_str());
    return 1;
  }
  auto ns = kelm::testnet::NetNs::Create();
  if (!ns) {
    std::fprintf(stderr, "relay_bench: %s\n", ns.error().Message().c_str());
    return 1;
  }
  int rc = 0;
  kelm::Error err = (*ns)->Run([&] {
    kelm::Relay r;
    kelm::relay = &r;
    if (kelm::Error e = kelm::SetUpRelay(r)) {
      std::fprintf(stderr, "relay_bench: %s\n", e.Message().c_str());
      rc = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    kelm::TearDownRelay(r);
    kelm::relay = nullptr;
  });
  benchmark::Shutdown();
  if (err) {
    std::fprintf(stderr, "relay_bench: %s\n", err.Message().c_str());
    return 1;
  }
  return rc;
}
