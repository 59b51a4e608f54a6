// GLib's locks as the thread sanitizer sees them, in the test programs of a
// thread-sanitizer build (cmake/KelmTargets.cmake links this file into each).
//
// GLib's mutexes, condition variables and bit locks are futexes of its own,
// not pthread locks, so the sanitizer does not see what they order: a task
// handed to the ICE thread through a GLib main context, or state that
// libnice keeps under its agent lock, would look like a race between our
// threads. These functions stand in for GLib's exported lock functions
// (GLib and libnice call them through the dynamic linker, as the benchmarks'
// lock counting relies on too), call GLib's own, and tell the sanitizer that
// a lock orders what happened before its release and after its acquisition.
// Nothing else is changed, and the lock order of GLib's own locks is not
// checked (they are not ours).
#include <dlfcn.h>
#include <sanitizer/tsan_interface.h>

#include <cstdint>

namespace {

template <class Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The first argument of each is the lock (GMutex*, GRecMutex*, GRWLock*,
// gint* or a pointer); GLib's types are left out so that this file needs no
// GLib headers that would declare these names differently.
#define KELM_GLIB_LOCK(name)                               \
  extern "C" void name(void* lock) {                       \
    static const auto next = Next<void (*)(void*)>(#name); \
    next(lock);                                            \
    __tsan_acquire(lock);                                  \
  }
#define KELM_GLIB_UNLOCK(name)                             \
  extern "C" void name(void* lock) {                       \
    static const auto next = Next<void (*)(void*)>(#name); \
    __tsan_release(lock);                                  \
    next(lock);                                            \
  }

KELM_GLIB_LOCK(g_mutex_lock)
KELM_GLIB_UNLOCK(g_mutex_unlock)
KELM_GLIB_LOCK(g_rec_mutex_lock)
KELM_GLIB_UNLOCK(g_rec_mutex_unlock)
KELM_GLIB_LOCK(g_rw_lock_writer_lock)
KELM_GLIB_UNLOCK(g_rw_lock_writer_unlock)
KELM_GLIB_LOCK(g_rw_lock_reader_lock)
KELM_GLIB_UNLOCK(g_rw_lock_reader_unlock)

extern "C" int g_mutex_trylock(void* lock) {
  static const auto next = Next<int (*)(void*)>("g_mutex_trylock");
  int locked = next(lock);
  if (locked) __tsan_acquire(lock);
  return locked;
}

extern "C" int g_rec_mutex_trylock(void* lock) {
  static const auto next = Next<int (*)(void*)>("g_rec_mutex_trylock");
  int locked = next(lock);
  if (locked) __tsan_acquire(lock);
  return locked;
}

// A wait gives the mutex up and takes it again inside GLib.
extern "C" void g_cond_wait(void* cond, void* mutex) {
  static const auto next = Next<void (*)(void*, void*)>("g_cond_wait");
  __tsan_release(mutex);
  next(cond, mutex);
  __tsan_acquire(mutex);
}

extern "C" int g_cond_wait_until(void* cond, void* mutex, int64_t end_time) {
  static const auto next = Next<int (*)(void*, void*, int64_t)>("g_cond_wait_until");
  __tsan_release(mutex);
  int signalled = next(cond, mutex, end_time);
  __tsan_acquire(mutex);
  return signalled;
}

// Bit locks: GObject's closures and qdata, GLib's data lists.
extern "C" void g_bit_lock(void* address, int bit) {
  static const auto next = Next<void (*)(void*, int)>("g_bit_lock");
  next(address, bit);
  __tsan_acquire(address);
}

extern "C" void g_bit_unlock(void* address, int bit) {
  static const auto next = Next<void (*)(void*, int)>("g_bit_unlock");
  __tsan_release(address);
  next(address, bit);
}

extern "C" void g_pointer_bit_lock(void* address, int bit) {
  static const auto next = Next<void (*)(void*, int)>("g_pointer_bit_lock");
  next(address, bit);
  __tsan_acquire(address);
}

extern "C" void g_pointer_bit_unlock(void* address, int bit) {
  static const auto next = Next<void (*)(void*, int)>("g_pointer_bit_unlock");
  __tsan_release(address);
  next(address, bit);
}
