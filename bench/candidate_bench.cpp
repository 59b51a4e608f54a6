// Building and parsing the text form of the candidates that CANDIDATE
// messages carry: a host candidate and a server-reflexive one with its
// related address.
#include <benchmark/benchmark.h>

#include "bench/alloc_count.h"
#include "ice/candidate.h"

namespace kelm::bench {
namespace {

// Each benchmark's argument indexes this array, so adding a text also needs another Arg in the
// registrations below.
const char* const kTexts[] = {
    "1 1 udp 2015364095 192.168.1.10 46970 typ host",
    "2 1 udp 1677724415 203.0.113.5 61000 typ srflx raddr 192.168.1.10 rport 46970",
};

const char* Kind(int64_t i) { return i == 0 ? "host" : "srflx"; }

void BM_CandidateMarshal(benchmark::State& state) {
  // Parsing happens once, before the counters start, so the loop measures only Marshal.
  auto candidate = ice::ParseCandidate(kTexts[state.range(0)]);
  if (!candidate) {
    state.SkipWithError(candidate.error().Message().c_str());
    return;
  }
  // Made after the setup parse, so only the loop's allocations and locks count; its destructor
  // sets them per iteration.
  AllocationCounters allocs(state);
  for (auto _ : state) {
    std::string text = candidate->Marshal();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(Kind(state.range(0)));
}

void BM_CandidateParse(benchmark::State& state) {
  std::string_view text = kTexts[state.range(0)];
  AllocationCounters allocs(state);
  for (auto _ : state) {
    auto candidate = ice::ParseCandidate(text);
    if (!candidate) {
      state.SkipWithError(candidate.error().Message().c_str());
      // The error recorded by SkipWithError makes the counters' destructor set nothing.
      break;
    }
    benchmark::DoNotOptimize(candidate);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(Kind(state.range(0)));
}

// Arg 0 is the host candidate, Arg 1 the server-reflexive one.
BENCHMARK(BM_CandidateMarshal)->Arg(0)->Arg(1);
BENCHMARK(BM_CandidateParse)->Arg(0)->Arg(1);

}  // namespace
}  // namespace kelm::bench
