// Errors that carry a gRPC status code, in the text form
// "rpc error: code = <name> desc = <message>".
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace kelm::util {

// The status codes, with the values of the gRPC protocol.
enum class StatusCode {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound", "FailedPrecondition", ...; "Code(N)" for a value outside the list.
std::string StatusCodeName(StatusCode code);

class StatusError : public ErrorBase {
 public:
  StatusError(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  StatusCode code_;
  std::string message_;
};

Error NewStatusError(StatusCode code, std::string message);

// The code of the first status error along err's cause chain; OK for
// success, Unknown for an error that carries no status.
StatusCode StatusCodeOf(const Error& err);

}  // namespace kelm::util
