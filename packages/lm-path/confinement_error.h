// The refusals of path confinement: eleven failure reasons with their wire texts, and the error
// that names the reason, the segment where the walk stopped and a detail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lm::path {

// Values in wire order; the text form is what the page receives as `failure_reason`.
enum class FailureReason : std::uint8_t {
  kTraversal,
  kAbsolutePath,
  kDriveOrUnc,
  kBackslash,
  kNullByte,
  kDoubleEncode,
  kNfkcFold,
  kReservedName,
  kSymlinkEscape,
  kOutsideRoot,
  kCanonicalizeError,
};

// "traversal", "absolute_path", ... "canonicalize_error".
std::string_view failure_reason_text(FailureReason reason);

// The segment "<root>" names the root itself.
inline constexpr std::string_view kRootSegment = "<root>";

struct ConfinementError {
  std::optional<std::string> segment; // absent for the text checks
  std::optional<std::string> detail;  // only with kCanonicalizeError
  FailureReason reason = FailureReason::kTraversal;

  // "path confinement violation: REASON[ (at segment `SEG`)][ [DETAIL]]".
  std::string display() const;
  // The house error: the display text as a confinement refusal.
  Error to_error() const;

  friend bool operator==(const ConfinementError&, const ConfinementError&) = default;
};

// A refusal of the root itself: segment "<root>", reason kCanonicalizeError, the given detail.
ConfinementError root_error(std::string detail);

} // namespace lm::path
