/*
 * Implements contexts as a tree linked by OnDone callbacks: each child registers on its parent a
 * callback that cancels it with the parent's error, held in parent_link_ until the child is
 * destroyed. Cancel records the first error, wakes waiters on cv_, then runs the callbacks outside
 * the lock, tracking the running one so Unregister can wait for it. Deadlines use the shared
 * TimerQueue.
 */
#include "util/context.h"

#include <vector>

#include "util/timer_queue.h"

namespace kelm {

OnDoneRegistration& OnDoneRegistration::operator=(OnDoneRegistration&& o) noexcept {
  if (this != &o) {
    // The registration held so far is dropped first, so its callback can no longer run.
    Release();
    ctx_ = std::move(o.ctx_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void OnDoneRegistration::Release() {
  if (id_ == 0) return;
  if (auto ctx = ctx_.lock()) ctx->Unregister(id_);
  id_ = 0;
  ctx_.reset();
}

Context::~Context() {
  parent_link_.Release();
  if (timer_id_ != 0) util::TimerQueue::Instance().Cancel(timer_id_);
}

bool Context::Done() const {
  util::MutexLock lock(mu_);
  return static_cast<bool>(err_);
}

Error Context::Err() const {
  util::MutexLock lock(mu_);
  return err_;
}

void Context::Wait() const {
  util::MutexLock lock(mu_);
  while (!err_) cv_.Wait(mu_);
}

bool Context::WaitUntil(Clock::time_point t) const {
  util::MutexLock lock(mu_);
  while (!err_) {
    // On timeout the answer is whether the context ended anyway by the time the lock was retaken.
    if (cv_.WaitUntil(mu_, t) == std::cv_status::timeout) return static_cast<bool>(err_);
  }
  return true;
}

std::shared_ptr<void> Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    // A matching key without a value does not stop the search; it goes on to the ancestors.
    if (c->key_ == key && c->value_) return c->value_;
  }
  return nullptr;
}

OnDoneRegistration Context::OnDone(std::function<void()> fn) {
  {
    util::MutexLock lock(mu_);
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return OnDoneRegistration(weak_from_this(), id);
    }
  }
  // An ended context runs fn here, outside the lock, and returns an empty registration (id 0)
  // whose release does nothing.
  fn();
  return {};
}

void Context::Unregister(uint64_t id) {
  util::MutexLock lock(mu_);
  // Erased before it ran, so it never will.
  if (callbacks_.erase(id) > 0) return;
  // The callback may be running right now: wait for it, unless it is this
  // very thread that runs it (a callback that drops its own registration).
  while (running_id_ == id && running_thread_ != std::this_thread::get_id()) cv_.Wait(mu_);
}

void Context::Cancel(const Error& why) {
  {
    util::MutexLock lock(mu_);
    if (err_) return;
    err_ = why;
  }
  cv_.NotifyAll();
  // Run the callbacks one at a time, taking each out of the table before it
  // runs, so that a registration released meanwhile is either not run at all
  // or waited for.
  for (;;) {
    std::function<void()> fn;
    {
      util::MutexLock lock(mu_);
      if (callbacks_.empty()) break;
      // The map is ordered by id, so callbacks run in the order they were registered.
      auto it = callbacks_.begin();
      running_id_ = it->first;
      running_thread_ = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks_.erase(it);
    }
    fn();
    {
      util::MutexLock lock(mu_);
      running_id_ = 0;
    }
    cv_.NotifyAll();
  }
}

void Context::Link(const ContextPtr& parent) {
  parent_ = parent;
  deadline_ = parent->deadline_;
  // Background never ends, so nothing is registered on it.
  if (parent.get() == Background().get()) return;
  std::weak_ptr<Context> weak = weak_from_this();
  parent_link_ = parent->OnDone([weak] {
    // If the parent has ended already, OnDone runs this at once and the child starts ended; the
    // weak capture keeps the parent's table from holding the child alive.
    if (auto self = weak.lock()) self->Cancel(self->parent_->Err());
  });
}

ContextPtr Background() {
  static const ContextPtr background = std::make_shared<Context>(Context::Private{});
  return background;
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto ctx = std::make_shared<Context>(Context::Private{});
  ctx->Link(parent);
  std::weak_ptr<Context> weak = ctx;
  return {ctx, [weak] {
            if (auto c = weak.lock()) c->Cancel(ErrCanceled);
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  // An inherited deadline no later than the one asked for already ends the child through the
  // parent: a parent due in 10s and a request for 20s keep 10s, with no timer.
  if (ctx->deadline_ && *ctx->deadline_ <= deadline) return {ctx, cancel};
  ctx->deadline_ = deadline;
  std::weak_ptr<Context> weak = ctx;
  ctx->timer_id_ = util::TimerQueue::Instance().Add(deadline, [weak] {
    if (auto c = weak.lock()) c->Cancel(ErrDeadlineExceeded);
  });
  return {ctx, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::shared_ptr<void> value) {
  auto ctx = std::make_shared<Context>(Context::Private{});
  ctx->key_ = key;
  ctx->value_ = std::move(value);
  ctx->Link(parent);
  return ctx;
}

}  // namespace kelm
