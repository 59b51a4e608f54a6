// Cancellable contexts with values.
//
// A context ends when it is cancelled, when its deadline passes or when its
// parent ends; a child never outlives its parent's end, while cancelling a
// child leaves the parent alone. Contexts also carry values under keys that
// only their owners know. They are shared (ContextPtr) and safe for use from
// any thread.
//
// Blocking code waits on a context with Wait/WaitFor/WaitUntil, or hooks the
// end of a context with OnDone to wake a wait of its own (a condition
// variable, a call in progress).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

// Keeps a callback registered with Context::OnDone; unregisters it when it
// goes. If the callback is running on another thread at that moment, the
// destructor waits until it has returned, so the callback may safely use
// what the registration's owner owns.
class OnDoneRegistration {
 public:
  OnDoneRegistration() = default;
  OnDoneRegistration(std::weak_ptr<Context> ctx, uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
  OnDoneRegistration(OnDoneRegistration&& o) noexcept { *this = std::move(o); }
  OnDoneRegistration& operator=(OnDoneRegistration&& o) noexcept;
  OnDoneRegistration(const OnDoneRegistration&) = delete;
  OnDoneRegistration& operator=(const OnDoneRegistration&) = delete;
  ~OnDoneRegistration() { Release(); }

  // Unregisters now (waiting for a running callback as the destructor does).
  void Release();

 private:
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // True once the context has ended.
  bool Done() const KELM_EXCLUDES(mu_);
  // Empty while the context is live; ErrCanceled or ErrDeadlineExceeded after.
  Error Err() const KELM_EXCLUDES(mu_);

  void Wait() const KELM_EXCLUDES(mu_);
  // True when the context has ended within d / by t.
  bool WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }
  bool WaitUntil(Clock::time_point t) const KELM_EXCLUDES(mu_);

  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // The value stored under key by this context or its nearest ancestor.
  std::shared_ptr<void> Value(const void* key) const;
  template <class T>
  std::shared_ptr<T> ValueAs(const void* key) const {
    return std::static_pointer_cast<T>(Value(key));
  }

  // Calls fn once when the context ends: at once on this thread when it has
  // ended already, otherwise on the thread that ends it. fn must not block.
  [[nodiscard]] OnDoneRegistration OnDone(std::function<void()> fn) KELM_EXCLUDES(mu_);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr&);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, Clock::time_point);
  friend ContextPtr WithValue(const ContextPtr&, const void*, std::shared_ptr<void>);
  friend class OnDoneRegistration;
  struct Private {};

 public:
  explicit Context(Private) {}

 private:
  void Cancel(const Error& why) KELM_EXCLUDES(mu_);
  void Unregister(uint64_t id) KELM_EXCLUDES(mu_);
  void Link(const ContextPtr& parent);

  ContextPtr parent_;
  const void* key_ = nullptr;
  std::shared_ptr<void> value_;
  std::optional<Clock::time_point> deadline_;
  OnDoneRegistration parent_link_;
  uint64_t timer_id_ = 0;

  mutable util::Mutex mu_;
  mutable util::CondVar cv_;
  Error err_ KELM_GUARDED_BY(mu_);
  uint64_t next_id_ KELM_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> callbacks_ KELM_GUARDED_BY(mu_);
  uint64_t running_id_ KELM_GUARDED_BY(mu_) = 0;
  std::thread::id running_thread_ KELM_GUARDED_BY(mu_);
};

// The root context: never ends and carries no value.
ContextPtr Background();

// A child that ends when cancel is called or the parent ends. Calling cancel
// more than once has no further effect.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);

// A child that also ends, with ErrDeadlineExceeded, at the deadline.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);

// A child that carries value under key and ends with its parent.
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<void> value);

}  // namespace kelm
