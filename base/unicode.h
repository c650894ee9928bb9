// Unicode helpers shared by every area: White_Space trimming, the Mark test and UTF-8 cuts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lm::unicode {

// The length of the leading run of bytes below 0x80, read eight at a time.
std::size_t ascii_prefix_length(std::string_view text);
// Whether every byte is below 0x80.
inline bool is_ascii(std::string_view text) {
  return ascii_prefix_length(text) == text.size();
}

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t cp);
// Whether the code point's General Category is a Mark (Mn, Mc, Me).
bool is_mark(char32_t cp);
// C0 and C1 controls and DEL.
constexpr bool is_control(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}
// U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+206F and U+FEFF: characters that reorder or
// hide text without showing themselves.
constexpr bool is_bidi_or_format(char32_t cp) {
  return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}
// Whether the text holds at least one code point of General Category Mark.
bool has_combining_marks(std::string_view text);
// A copy without the code points of General Category Mark. Invalid UTF-8 is copied unchanged.
std::string strip_combining_marks(std::string_view text);

// Decodes the UTF-8 sequence at `text[pos]`; returns the code point and advances `pos`, or
// nullopt (leaving `pos`) for an invalid, overlong, surrogate or truncated sequence.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& pos);
bool is_valid_utf8(std::string_view text);

// `bytes` as valid UTF-8: each byte that does not start a valid sequence becomes U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// `text` without leading and trailing White_Space characters. Invalid UTF-8 stops the trim
// at the invalid byte (it is never removed).
std::string_view trim_white_space(std::string_view text);
// Nothing left after trimming.
inline bool is_blank(std::string_view text) {
  return trim_white_space(text).empty();
}

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary
// (never splits a UTF-8 sequence).
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

} // namespace lm::unicode
