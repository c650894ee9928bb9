// Scanning steps shared by the JSON readers' string loops (the strict and relaxed reader, and the
// relay's one-pass line view); inline so each loop keeps them in place.
#pragma once

#include <array>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace lm::json {

// Both readers refuse a text that starts with it.
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The first byte in [p, end) that a string must look at: the quote, the backslash, a control
// character or a byte of a multi-byte sequence; end when there is none.
inline const char* find_string_special(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, 0x80 and above are negative: one compare finds them with the controls.
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
    return table;
  }();
  while (p != end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

} // namespace lm::json
