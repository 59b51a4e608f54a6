// The client status holder: the client's status and the error that ended
// the latest step of a run, carried through a context from the command
// that starts the run loop to the run loop and the engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "util/context.h"
#include "util/error.h"
#include "util/mutex.h"
#include "util/thread_annotations.h"

namespace kelm::internal {

// The client status as text: "Idle", "Connecting" or "Connected"; the
// empty status goes with a recorded error.
class StatusType {
 public:
  constexpr StatusType() = default;
  constexpr explicit StatusType(std::string_view text) : text_(text) {}
  constexpr std::string_view String() const { return text_; }
  friend constexpr bool operator==(StatusType a, StatusType b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

inline constexpr StatusType StatusIdle{"Idle"};
inline constexpr StatusType StatusConnecting{"Connecting"};
inline constexpr StatusType StatusConnected{"Connected"};

// The one error value that makes the run loop reconnect; told apart by
// identity.
extern const Error ErrResetConnection;  // "reset connection"

// Its mutex guards both fields and is held only for one field access; no
// other lock is taken under it.
class contextState {
 public:
  // Sets the status and clears the recorded error.
  void Set(StatusType status) KELM_EXCLUDES(mutex_);
  // The recorded error (with an empty status), or else the status.
  std::pair<StatusType, Error> Status() const KELM_EXCLUDES(mutex_);
  // Records err, replacing any recorded error, and returns it unchanged.
  Error Wrap(Error err) KELM_EXCLUDES(mutex_);

 private:
  Error err_ KELM_GUARDED_BY(mutex_);
  StatusType status_ KELM_GUARDED_BY(mutex_) = StatusIdle;
  mutable util::Mutex mutex_;
};

// A child of ctx that carries a new holder ("Idle", no error).
ContextPtr CtxInitState(const ContextPtr& ctx);

// The holder that ctx or one of its ancestors carries. Every caller places
// one first; a context without one ends the program.
std::shared_ptr<contextState> CtxGetState(const ContextPtr& ctx);

}  // namespace kelm::internal
