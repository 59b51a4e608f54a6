#include "client/internal/status.h"

#include <cstdio>
#include <cstdlib>

namespace kelm::internal {
namespace {

// The context key: the zero value of a type private to this file, so no
// other code can place or find a value under it.
enum class stateKey : int {};
constexpr stateKey kStateKey{};

}  // namespace

const Error ErrResetConnection = NewError("reset connection");

void contextState::Set(StatusType status) {
  util::MutexLock lock(mutex_);
  status_ = status;
  err_ = {};
}

std::pair<StatusType, Error> contextState::Status() const {
  util::MutexLock lock(mutex_);
  if (err_) return {StatusType{}, err_};
  return {status_, {}};
}

Error contextState::Wrap(Error err) {
  util::MutexLock lock(mutex_);
  err_ = err;
  return err;
}

ContextPtr CtxInitState(const ContextPtr& ctx) {
  return WithValue(ctx, &kStateKey, std::make_shared<contextState>());
}

std::shared_ptr<contextState> CtxGetState(const ContextPtr& ctx) {
  auto state = ctx->ValueAs<contextState>(&kStateKey);
  if (!state) {
    std::fputs("client status holder missing from the context\n", stderr);
    std::abort();
  }
  return state;
}

}  // namespace kelm::internal
