// Lock rules that clang checks (-Wthread-safety): a field names the mutex
// that guards it, a function the mutexes its caller must or must not hold.
// Under other compilers the macros expand to nothing.
//
//   util::Mutex mu_;
//   int count_ KELM_GUARDED_BY(mu_);
//   void bumpLocked() KELM_REQUIRES(mu_);
//   void Bump() KELM_EXCLUDES(mu_);
//
// The analysis knows only the locks of util::Mutex (util/mutex.h), not
// those of std::mutex.
#pragma once

#if defined(__clang__)
#define KELM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KELM_THREAD_ANNOTATION(x)
#endif

// A class whose objects are locks; x names the kind in diagnostics.
#define KELM_CAPABILITY(x) KELM_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock from construction to destruction.
#define KELM_SCOPED_CAPABILITY KELM_THREAD_ANNOTATION(scoped_lockable)

// The field is read and written only with x held.
#define KELM_GUARDED_BY(x) KELM_THREAD_ANNOTATION(guarded_by(x))

// Lock order between the mutexes of one class: this one is taken after
// those named (checked with -Wthread-safety-beta, which our clang builds
// turn on).
#define KELM_ACQUIRED_AFTER(...) KELM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the mutexes, and still holds them on return.
#define KELM_REQUIRES(...) KELM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold the mutexes: the function takes them.
#define KELM_EXCLUDES(...) KELM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes or gives up the mutexes (of the object itself when
// none is named).
#define KELM_ACQUIRE(...) KELM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KELM_RELEASE(...) KELM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
