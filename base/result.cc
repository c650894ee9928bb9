#include "base/result.h"

namespace lm {

std::string_view error_code_name(ErrorCode code) {
  switch (code) {
  case ErrorCode::kInvalidArgument:
    return "invalid_argument";
  case ErrorCode::kNotFound:
    return "not_found";
  case ErrorCode::kConflict:
    return "conflict";
  case ErrorCode::kLimitExceeded:
    return "limit_exceeded";
  case ErrorCode::kConfinement:
    return "confinement";
  case ErrorCode::kIo:
    return "io";
  case ErrorCode::kNetwork:
    return "network";
  case ErrorCode::kProtocol:
    return "protocol";
  case ErrorCode::kTimeout:
    return "timeout";
  case ErrorCode::kCrypto:
    return "crypto";
  case ErrorCode::kUnavailable:
    return "unavailable";
  case ErrorCode::kCancelled:
    return "cancelled";
  case ErrorCode::kInternal:
    return "internal";
  }
  return "internal";
}

Error with_context(Error error, std::string_view step) {
  std::string message;
  message.reserve(step.size() + 2 + error.message.size());
  message.append(step).append(": ").append(error.message);
  error.message = std::move(message);
  return error;
}

} // namespace lm
