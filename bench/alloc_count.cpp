#include "bench/alloc_count.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELM_BENCH_NO_COUNTING 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELM_BENCH_NO_COUNTING 1
#endif

namespace {

std::atomic<uint64_t> all_allocations{0};
thread_local uint64_t thread_allocations = 0;

#ifndef KELM_BENCH_NO_COUNTING
void Count() {
  all_allocations.fetch_add(1, std::memory_order_relaxed);
  ++thread_allocations;
}
#endif

}  // namespace

#ifndef KELM_BENCH_NO_COUNTING
// The C library's own allocator under its exported internal names. free
// is not replaced: everything still comes from and goes back to it.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, size_t size) {
  Count();
  return __libc_realloc(ptr, size);
}

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr && size != 0) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif

namespace kelm::bench {

bool CountingAllocations() {
#ifdef KELM_BENCH_NO_COUNTING
  return false;
#else
  return true;
#endif
}

uint64_t Allocations() { return all_allocations.load(std::memory_order_relaxed); }
uint64_t ThreadAllocations() { return thread_allocations; }

AllocationCounters::AllocationCounters(benchmark::State& state)
    : state_(state), all_(Allocations()), own_(ThreadAllocations()) {}

AllocationCounters::AllocationCounters(benchmark::State& state,
                                       const std::atomic<uint64_t>& remote_reader)
    : state_(state),
      remote_reader_(&remote_reader),
      all_(Allocations()),
      own_(ThreadAllocations()),
      reader_(remote_reader.load(std::memory_order_relaxed)) {}

AllocationCounters::~AllocationCounters() {
  if (!CountingAllocations() || state_.error_occurred()) return;
  auto per_iteration = [](uint64_t n) {
    return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  };
  uint64_t all = Allocations() - all_;
  uint64_t own = ThreadAllocations() - own_;
  if (remote_reader_ == nullptr) {
    state_.counters["allocs"] = per_iteration(own);
    return;
  }
  uint64_t remote = own + (remote_reader_->load(std::memory_order_relaxed) - reader_);
  state_.counters["allocs"] = per_iteration(all - std::min(all, remote));
  state_.counters["remote_allocs"] = per_iteration(remote);
}

}  // namespace kelm::bench
