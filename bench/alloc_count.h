// Counting of heap allocations and of locks taken, for benchmarks that
// report how many an operation makes.
//
// The benchmark program replaces malloc, calloc, realloc and the aligned
// allocations with counting ones that forward to the C library's, so that
// every allocation is seen: operator new's, and those of the C libraries
// underneath (GLib's too, when G_SLICE=always-malloc is set before GLib
// starts). Builds with the address sanitizer, which has its own allocator,
// count nothing.
//
// Locks: it replaces pthread_mutex_lock (under std::mutex too) and GLib's
// g_mutex_lock and g_rec_mutex_lock the same way, so that the locks that
// our code, the ICE library and GLib's main loop take through those
// functions are counted. Locks taken otherwise (GLib's bit locks, atomics,
// a library's calls to itself that bypass its exported names) are not.
// Sanitizer builds count no locks either.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

namespace kelm::bench {

// Whether the counting allocator (and the counting of locks) is built in.
bool CountingAllocations();
// Allocations made so far by the whole process.
uint64_t Allocations();
// Allocations made so far by the calling thread.
uint64_t ThreadAllocations();
// Locks taken so far by the whole process, and by the calling thread.
uint64_t Locks();
uint64_t ThreadLocks();

// Counts while it lives and sets the benchmark's counters, per iteration,
// when it goes.
class AllocationCounters {
 public:
  // "allocs" and "locks": those of the benchmark's own thread, which runs
  // the operation.
  explicit AllocationCounters(benchmark::State& state);
  // For an operation that runs mostly on other threads (the ICE thread),
  // driven from the benchmark's thread: "allocs" and "locks" are those of
  // every other thread, "driver_allocs" and "driver_locks" those of the
  // benchmark's own.
  struct OtherThreads {};
  AllocationCounters(benchmark::State& state, OtherThreads);
  ~AllocationCounters();
  AllocationCounters(const AllocationCounters&) = delete;
  AllocationCounters& operator=(const AllocationCounters&) = delete;

 private:
  struct Mark {
    uint64_t all = 0, own = 0;
  };
  void Set(const char* name, const char* driver_name, const Mark& start, uint64_t all,
           uint64_t own);

  benchmark::State& state_;
  bool other_threads_ = false;
  Mark allocs_, locks_;
};

}  // namespace kelm::bench
