// The error of every paired-folder command, its display text and code, and the Confinement
// record that every successful command returns.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/result.h"
#include "lm-path/confinement_error.h"

namespace lm::fs {

enum class FsErrorKind {
  kNoPairedRoot,
  kConfinementViolation,
  kPreconditionFailed,
  kLimitExceeded,
  kValidation,
  kIo
};

// Limit names carried by kLimitExceeded.
inline constexpr std::string_view kMaxReadBytesName = "MAX_READ_BYTES";
inline constexpr std::string_view kMaxWriteBytesName = "MAX_WRITE_BYTES";
inline constexpr std::string_view kMaxListEntriesName = "MAX_LIST_ENTRIES";
inline constexpr std::string_view kMaxListBytesName = "MAX_LIST_BYTES";
inline constexpr std::string_view kMaxHashBytesName = "MAX_HASH_BYTES";

struct FsError {
  FsErrorKind kind = FsErrorKind::kIo;
  path::ConfinementError confinement; // kConfinementViolation only
  std::string text;                   // the limit's name, the validation or I/O text

  static FsError no_paired_root() { return {FsErrorKind::kNoPairedRoot, {}, {}}; }
  static FsError violation(path::ConfinementError e) {
    return {FsErrorKind::kConfinementViolation, std::move(e), {}};
  }
  static FsError precondition_failed() { return {FsErrorKind::kPreconditionFailed, {}, {}}; }
  static FsError limit_exceeded(std::string_view name) {
    return {FsErrorKind::kLimitExceeded, {}, std::string(name)};
  }
  static FsError validation(std::string_view text) {
    return {FsErrorKind::kValidation, {}, std::string(text)};
  }
  static FsError io(std::string_view text) { return {FsErrorKind::kIo, {}, std::string(text)}; }
  // kIo with the system's text for `error_number`.
  static FsError io_errno(int error_number);

  // "CONFINEMENT_VIOLATION", "CONFLICT", "LIMIT_EXCEEDED", "VALIDATION" or "IO_ERROR".
  std::string_view code() const;
  // "no paired root bound", "confinement violation: path confinement violation: ...", ...
  std::string display() const;
  // The house error: the display text under a coarse category.
  Error to_error() const;
};

template <class T> using FsResult = tl::expected<T, FsError>;

inline tl::unexpected<FsError> fail_fs(FsError e) {
  return tl::unexpected(std::move(e));
}

// Returned by every successful file command: {checked: true, root_fingerprint,
// resolved_within_root: true}.
struct Confinement {
  std::string root_fingerprint;
};

} // namespace lm::fs
