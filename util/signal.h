// Process-wide signal subscriptions.
//
// Several parts of the program may want the same signal (the service's stop
// request and the client's close handler both listen for SIGTERM). Each
// subscription gets every listed signal that arrives while it exists, in a
// hand-off of its own with room for one signal: a signal that finds the
// hand-off full is dropped for that subscription.
//
// While a signal has at least one subscription it no longer takes its
// default action; when its last subscription goes, the default comes back.
#pragma once

#include <initializer_list>
#include <memory>

#include "util/context.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace kelm::util {

class SignalSubscription {
 public:
  // Subscribes to the given signals (such as SIGINT and SIGTERM).
  static Result<std::unique_ptr<SignalSubscription>> Subscribe(std::initializer_list<int> signals);

  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;
  ~SignalSubscription();

  // Takes the signal in the hand-off, waiting until one arrives or ctx
  // ends; 0 when ctx ended first.
  int Wait(const ContextPtr& ctx);

 private:
  struct Private {};

 public:
  SignalSubscription(Private, int slot, UniqueFd read_end, UniqueFd write_end)
      : slot_(slot), read_end_(std::move(read_end)), write_end_(std::move(write_end)) {}

 private:
  int slot_;
  // The hand-off's pipe; the signal handler writes to the write end.
  UniqueFd read_end_;
  UniqueFd write_end_;
};

}  // namespace kelm::util
