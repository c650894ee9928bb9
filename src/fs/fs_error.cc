#include "src/fs/fs_error.h"

#include <cstring>

namespace lm::fs {

FsError FsError::io_errno(int error_number) {
  return io(std::strerror(error_number));
}

std::string_view FsError::code() const {
  switch (kind) {
  case FsErrorKind::kNoPairedRoot:
  case FsErrorKind::kConfinementViolation:
    return "CONFINEMENT_VIOLATION";
  case FsErrorKind::kPreconditionFailed:
    return "CONFLICT";
  case FsErrorKind::kLimitExceeded:
    return "LIMIT_EXCEEDED";
  case FsErrorKind::kValidation:
    return "VALIDATION";
  case FsErrorKind::kIo:
    return "IO_ERROR";
  }
  return "IO_ERROR";
}

std::string FsError::display() const {
  switch (kind) {
  case FsErrorKind::kNoPairedRoot:
    return "no paired root bound";
  case FsErrorKind::kConfinementViolation:
    return "confinement violation: " + confinement.display();
  case FsErrorKind::kPreconditionFailed:
    return "sha256 precondition failed";
  case FsErrorKind::kLimitExceeded:
    return "limit exceeded: " + text;
  case FsErrorKind::kValidation:
    return "validation error: " + text;
  case FsErrorKind::kIo:
    return "io error: " + text;
  }
  return "io error: " + text;
}

Error FsError::to_error() const {
  switch (kind) {
  case FsErrorKind::kNoPairedRoot:
  case FsErrorKind::kConfinementViolation:
    return Error{ErrorCode::kConfinement, display()};
  case FsErrorKind::kPreconditionFailed:
    return Error{ErrorCode::kConflict, display()};
  case FsErrorKind::kLimitExceeded:
    return Error{ErrorCode::kLimitExceeded, display()};
  case FsErrorKind::kValidation:
    return Error{ErrorCode::kInvalidArgument, display()};
  case FsErrorKind::kIo:
    return Error{ErrorCode::kIo, display()};
  }
  return Error{ErrorCode::kIo, display()};
}

} // namespace lm::fs
