#include "bench/alloc_count.h"

#include <dlfcn.h>
#include <pthread.h>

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
std::atomic<uint64_t> all_locks{0};
thread_local uint64_t thread_locks = 0;

#ifndef KELM_BENCH_NO_COUNTING
void Count() {
  all_allocations.fetch_add(1, std::memory_order_relaxed);
  ++thread_allocations;
}

void CountLock() {
  all_locks.fetch_add(1, std::memory_order_relaxed);
  ++thread_locks;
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

#ifndef KELM_BENCH_NO_COUNTING
// The lock functions, counted and forwarded: the C library's under its
// exported internal name (a versioned symbol of its own), GLib's through
// the next definition in the lookup order.
extern "C" {
int libc_pthread_mutex_lock(pthread_mutex_t* m);
__asm__(".symver libc_pthread_mutex_lock,__pthread_mutex_lock@GLIBC_2.2.5");

int pthread_mutex_lock(pthread_mutex_t* m) {
  CountLock();
  return libc_pthread_mutex_lock(m);
}
}

namespace {

// GLib's mutex types are opaque here: the functions are only forwarded.
// GLib's own start-up takes locks before any constructor of this program
// runs, so the next definitions are looked up at the first call.
using LockFunction = void (*)(void*);

LockFunction Next(std::atomic<LockFunction>& slot, const char* name) {
  LockFunction f = slot.load(std::memory_order_acquire);
  if (f == nullptr) {
    f = reinterpret_cast<LockFunction>(dlsym(RTLD_NEXT, name));
    slot.store(f, std::memory_order_release);
  }
  return f;
}

std::atomic<LockFunction> next_g_mutex_lock{nullptr};
std::atomic<LockFunction> next_g_rec_mutex_lock{nullptr};

}  // namespace

extern "C" {
void g_mutex_lock(void* m) {
  CountLock();
  Next(next_g_mutex_lock, "g_mutex_lock")(m);
}

void g_rec_mutex_lock(void* m) {
  CountLock();
  Next(next_g_rec_mutex_lock, "g_rec_mutex_lock")(m);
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
uint64_t Locks() { return all_locks.load(std::memory_order_relaxed); }
uint64_t ThreadLocks() { return thread_locks; }

AllocationCounters::AllocationCounters(benchmark::State& state)
    : state_(state), allocs_{Allocations(), ThreadAllocations()}, locks_{Locks(), ThreadLocks()} {}

AllocationCounters::AllocationCounters(benchmark::State& state, OtherThreads)
    : AllocationCounters(state) {
  other_threads_ = true;
}

void AllocationCounters::Set(const char* name, const char* driver_name, const Mark& start,
                             uint64_t all, uint64_t own) {
  auto per_iteration = [](uint64_t n) {
    return benchmark::Counter(static_cast<double>(n), benchmark::Counter::kAvgIterations);
  };
  all -= start.all;
  own -= start.own;
  if (!other_threads_) {
    state_.counters[name] = per_iteration(own);
    return;
  }
  state_.counters[name] = per_iteration(all - std::min(all, own));
  state_.counters[driver_name] = per_iteration(own);
}

AllocationCounters::~AllocationCounters() {
  if (!CountingAllocations() || state_.error_occurred()) return;
  Set("allocs", "driver_allocs", allocs_, Allocations(), ThreadAllocations());
  Set("locks", "driver_locks", locks_, Locks(), ThreadLocks());
}

}  // namespace kelm::bench
