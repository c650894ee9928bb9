#include "lm-path/confinement_error.h"

namespace lm::path {

std::string_view failure_reason_text(FailureReason reason) {
  switch (reason) {
  case FailureReason::kTraversal:
    return "traversal";
  case FailureReason::kAbsolutePath:
    return "absolute_path";
  case FailureReason::kDriveOrUnc:
    return "drive_or_unc";
  case FailureReason::kBackslash:
    return "backslash";
  case FailureReason::kNullByte:
    return "null_byte";
  case FailureReason::kDoubleEncode:
    return "double_encode";
  case FailureReason::kNfkcFold:
    return "nfkc_fold";
  case FailureReason::kReservedName:
    return "reserved_name";
  case FailureReason::kSymlinkEscape:
    return "symlink_escape";
  case FailureReason::kOutsideRoot:
    return "outside_root";
  case FailureReason::kCanonicalizeError:
    return "canonicalize_error";
  }
  return "canonicalize_error";
}

std::string ConfinementError::display() const {
  std::string out = "path confinement violation: ";
  out += failure_reason_text(reason);
  if (segment) {
    out += " (at segment `";
    out += *segment;
    out += "`)";
  }
  if (detail) {
    out += " [";
    out += *detail;
    out += "]";
  }
  return out;
}

ConfinementError root_error(std::string detail) {
  return {std::string(kRootSegment), std::move(detail), FailureReason::kCanonicalizeError};
}

Error ConfinementError::to_error() const {
  return Error{ErrorCode::kConfinement, display()};
}

} // namespace lm::path
