// The argument rules the remote-desktop commands apply before any effect: the identifier rule,
// the byte-length rule, the JSON size guard and the display-text cleaner.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::rdp {

inline constexpr std::size_t kMaxRdpIdBytes = 128;
inline constexpr std::size_t kMaxAuthTokenBytes = 8192;
inline constexpr std::string_view kDisplayTextFallback = "Loamstead remote window";

// 1 to `max_bytes` bytes, each one of A-Z, a-z, 0-9, "_" and "-".
bool is_valid_rdp_id(std::string_view id, std::size_t max_bytes = kMaxRdpIdBytes);

// The identifier rule as a check: "invalid {name}: len={bytes}", with
// " (allowed: [A-Za-z0-9_-]{1,128})" appended when `with_allowed_suffix`.
[[nodiscard]] RdpResult<void> check_rdp_id(std::string_view name, std::string_view id,
                                           bool with_allowed_suffix = false);

// At most `limit` bytes (an empty text passes): "{name} exceeds max length ({len} > {limit})".
[[nodiscard]] RdpResult<void> check_max_len(std::string_view name, std::string_view text,
                                            std::size_t limit);

// The compact JSON text of `value` (object members in ascending key order) is at most `limit`
// bytes: "{name} JSON exceeds max size ({len} > {limit})".
[[nodiscard]] RdpResult<void> check_json_arg_size(std::string_view name, const json::Value& value,
                                                  std::size_t limit);

// Drops control, bidirectional, zero-width, variation-selector and combining-mark characters,
// keeps at most `max_chars` of the rest, and gives "Loamstead remote window" when nothing but
// white space is left. Never fails; invalid UTF-8 bytes are dropped.
std::string clean_display_text(std::string_view text, std::size_t max_chars);

// The text in double quotes for a message: backslash, quote, NUL, tab, CR and LF escaped as
// \\ \" \0 \t \r \n, other control, bidi and format characters as \u{hex}, a byte of invalid
// UTF-8 as \xNN; printable characters (non-ASCII ones too) stay as they are.
std::string quoted_text(std::string_view text);

} // namespace lm::rdp
