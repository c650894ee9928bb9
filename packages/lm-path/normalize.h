// The text checks of a relative path from the page, made without touching the file system.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lm-path/confinement_error.h"

namespace lm::path {

inline constexpr std::size_t kMaxSegmentBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 1024;
// A text longer than this is refused (traversal) before any other check: no NFC form of it can
// be within kMaxPathBytes.
inline constexpr std::size_t kMaxRawPathBytes = 4 * kMaxPathBytes;

// Returns the NFC form of `text` when every check passes, else the reason of the first check
// that fails (no segment, no detail). The checks, in order: blank or "." (traversal); a control
// character (null_byte); "%" and two hex digits (double_encode); compatibility characters that
// fold into ".", "/" or "\" (nfkc_fold); a backslash; a drive letter, "//" or a colon
// (drive_or_unc); a leading "/" (absolute_path); per segment: empty, ".", "..", over 255 bytes,
// a character outside [A-Za-z0-9 ._-], a trailing dot or space (traversal), a reserved device
// name (reserved_name); a path over 1024 bytes (traversal). Text that is not UTF-8 is refused
// as traversal, and so is a text over kMaxRawPathBytes, before anything else is looked at.
[[nodiscard]] tl::expected<std::string, ConfinementError> normalize_segments(std::string_view text);

// Whether a segment (no slash) names a device: "con", "prn", "aux", "nul", "com1".."com9",
// "lpt1".."lpt9", in any case, with or without an extension and trailing dots or spaces.
bool is_reserved_name(std::string_view segment);

} // namespace lm::path
