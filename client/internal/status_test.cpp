/*
 * Checks the status holder through a context: a holder placed in a context is found from a
 * cancellable child, starts Idle with no error, reports a recorded error with an empty status, and
 * Set clears that error again.
 */
#include "client/internal/status.h"

#include <gtest/gtest.h>

namespace kelm::internal {
namespace {

TEST(ContextState, StatusErrorsAndReset) {
  auto ctx = CtxInitState(Background());
  auto [child, cancel] = WithCancel(ctx);
  auto state = CtxGetState(child);
  EXPECT_EQ(state, CtxGetState(ctx));

  auto [status, err] = state->Status();
  EXPECT_EQ(status, StatusIdle);
  EXPECT_FALSE(err);

  Error first = NewError("first");
  EXPECT_EQ(state->Wrap(first), first);
  EXPECT_EQ(state->Status().first, StatusType{});
  EXPECT_EQ(state->Status().second, first);
  EXPECT_EQ(state->Wrap(ErrResetConnection), ErrResetConnection);
  EXPECT_TRUE(state->Status().second == ErrResetConnection);
  // A new error with the same text is a different error, because errors compare by identity.
  EXPECT_FALSE(NewError("reset connection") == ErrResetConnection);

  state->Set(StatusConnecting);
  EXPECT_EQ(state->Status().first.String(), "Connecting");
  EXPECT_FALSE(state->Status().second);
  cancel();
}

}  // namespace
}  // namespace kelm::internal
