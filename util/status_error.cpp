/*
 * Names status codes and builds, formats and reads back errors that carry one; StatusCodeOf maps
 * success to OK and an error without a StatusError to Unknown.
 */
#include "util/status_error.h"

#include "util/format.h"

namespace kelm::util {

std::string StatusCodeName(StatusCode code) {
  static const char* const names[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  auto i = static_cast<int>(code);
  // Names are indexed by code value, so the list must keep the enum's order: 16 gives
  // "Unauthenticated", while 17 or -1 gives "Code(17)" or "Code(-1)".
  if (i >= 0 && i < static_cast<int>(std::size(names))) return names[i];
  return Sprintf("Code(%d)", i);
}

std::string StatusError::Message() const {
  return Sprintf("rpc error: code = %s desc = %s", StatusCodeName(code_), message_);
}

Error NewStatusError(StatusCode code, std::string message) {
  return MakeError<StatusError>(code, std::move(message));
}

StatusCode StatusCodeOf(const Error& err) {
  if (!err) return StatusCode::OK;
  if (auto* s = err.As<StatusError>()) return s->code();
  return StatusCode::Unknown;
}

}  // namespace kelm::util
