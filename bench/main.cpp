// The benchmarks of the hot library paths (bench/README.md). They run in
// a network namespace of their own when the machine allows the relayed
// way; otherwise the relayed benchmarks report why they were skipped.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "bench/alloc_count.h"
#include "bench/relay.h"
#include "cmd/child_process.h"
#include "tests/net/netns.h"

int main(int argc, char** argv) {
  // GLib's slice allocator would hide allocations from the counting.
  setenv("G_SLICE", "always-malloc", 1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!kelm::bench::CountingAllocations()) {
    std::fprintf(stderr, "kelm_bench: allocations are not counted in this build\n");
  }

  std::string why = kelm::testnet::SystemTestBlocker();
  if (why.empty() && !kelm::cmd::LookPath("wireguard-go")) why = "wireguard-go is not installed";
  std::unique_ptr<kelm::testnet::NetNs> ns;
  if (why.empty()) {
    auto made = kelm::testnet::NetNs::Create();
    if (made) {
      ns = std::move(*made);
    } else {
      why = "no network namespace: " + made.error().Message();
    }
  }
  if (!ns) {
    kelm::bench::AllowRelay("relayed way skipped: " + why);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  }
  kelm::Error err = ns->Run([] {
    kelm::bench::AllowRelay("");
    benchmark::RunSpecifiedBenchmarks();
    kelm::bench::TearDownRelay();
  });
  benchmark::Shutdown();
  if (err) {
    std::fprintf(stderr, "kelm_bench: %s\n", err.Message().c_str());
    return 1;
  }
  return 0;
}
