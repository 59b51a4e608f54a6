// Counting of heap allocations, for benchmarks that report how many an
// operation makes.
//
// The benchmark program replaces malloc, calloc, realloc and the aligned
// allocations with counting ones that forward to the C library's, so that
// every allocation is seen: operator new's, and those of the C libraries
// underneath (GLib's too, when G_SLICE=always-malloc is set before GLib
// starts). Builds with the address sanitizer, which has its own allocator,
// count nothing.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace kelm::bench {

// Whether the counting allocator is built in.
bool CountingAllocations();
// Allocations made so far by the whole process.
uint64_t Allocations();
// Allocations made so far by the calling thread.
uint64_t ThreadAllocations();

// Counts while it lives and sets the benchmark's counters, per iteration,
// when it goes.
class AllocationCounters {
 public:
  // "allocs": those of the benchmark's own thread, which runs the
  // operation.
  explicit AllocationCounters(benchmark::State& state);
  // For an operation that runs on threads of its own, driven from a
  // remote end made of the benchmark's thread and one more, whose
  // allocations so far remote_reader holds. "allocs": those of every
  // other thread (the ICE agents' loop threads, which wake now and then,
  // among them); "remote_allocs": those of the remote end.
  AllocationCounters(benchmark::State& state, const std::atomic<uint64_t>& remote_reader);
  ~AllocationCounters();
  AllocationCounters(const AllocationCounters&) = delete;
  AllocationCounters& operator=(const AllocationCounters&) = delete;

 private:
  benchmark::State& state_;
  const std::atomic<uint64_t>* remote_reader_ = nullptr;
  uint64_t all_;
  uint64_t own_;
  uint64_t reader_ = 0;
};

}  // namespace kelm::bench
