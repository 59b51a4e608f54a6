/*
 * Defines Error's out-of-line parts. Message and Unwrap forward to the held object or give the
 * answers for success, Is walks the cause chain by identity, and the two shared context errors are
 * made once.
 */
#include "util/error.h"

namespace kelm {

Error ErrorBase::Unwrap() const { return {}; }

std::string Error::Message() const { return impl_ ? impl_->Message() : "<nil>"; }

Error Error::Unwrap() const { return impl_ ? impl_->Unwrap() : Error(); }

bool Error::Is(const Error& target) const {
  for (Error e = *this; e; e = e.Unwrap()) {
    if (e == target) return true;
  }
  // Reached only when nothing on the chain matched. An empty target then matches only an empty
  // error, which the loop never visits.
  return !target && !*this;
}

Error NewError(std::string text) { return MakeError<TextError>(std::move(text)); }

Error WrapError(std::string text, Error cause) {
  return MakeError<TextError>(std::move(text), std::move(cause));
}

const Error ErrCanceled = NewError("context canceled");
const Error ErrDeadlineExceeded = NewError("context deadline exceeded");

}  // namespace kelm
