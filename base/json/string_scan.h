// The scanning steps of the JSON grammar walk (base/json/walk.h): white space, strings, escapes
// and numbers are taken apart here once, and each reader of the walk only decides what to keep of
// them and what to say about a fault. Inline so the walk keeps them in place.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/utf8.h"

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
  // As signed bytes, 0x80 and above are negative: one compare finds them with the controls.
  auto hits = [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(v, space));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
  };
  if (end - p >= 16) {
    while (end - p >= 16) {
      if (const unsigned mask = hits(p); mask != 0) return p + __builtin_ctz(mask);
      p += 16;
    }
    if (p == end) return end;
    // The last block is the range's last sixteen bytes, overlapping what was read before.
    const unsigned mask = hits(end - 16) >> (16 - (end - p));
    return mask == 0 ? end : p + __builtin_ctz(mask);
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

// Past the JSON white space at p.
inline const char* skip_space(const char* p, const char* end) {
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// The byte that a one-letter escape (the letter after the backslash) stands for, or -1 when the
// letter is 'u' or starts no escape.
constexpr int simple_escape(char letter) {
  switch (letter) {
  case '"':
  case '\\':
  case '/':
    return letter;
  case 'b':
    return '\b';
  case 'f':
    return '\f';
  case 'n':
    return '\n';
  case 'r':
    return '\r';
  case 't':
    return '\t';
  default:
    return -1;
  }
}

enum class EscapeFault : std::uint8_t {
  kNone,
  kHexDigits,            // fewer than four hex digits after "\u"
  kLoneLowSurrogate,     // U+DC00..U+DFFF with no high half before it
  kUnpairedHighSurrogate // U+D800..U+DBFF not followed by an escaped low half
};

struct UnicodeEscape {
  char32_t code_point = 0;
  // Past the escape (both halves of a pair); on a fault, the byte the fault lies at.
  const char* end = nullptr;
  EscapeFault fault = EscapeFault::kNone;
};

// The "\u" escape whose hex digits start at p (just past the "u"): a code point, or a high
// surrogate with the escaped low one that must follow it, as one code point.
inline UnicodeEscape scan_unicode_escape(const char* p, const char* end) {
  auto hex4 = [end](const char*& q, std::uint32_t& out) {
    out = 0;
    for (int i = 0; i < 4; ++i, ++q) {
      if (q == end) return false;
      const int d = ascii::hex_value(*q);
      if (d < 0) return false;
      out = (out << 4) | static_cast<std::uint32_t>(d);
    }
    return true;
  };
  std::uint32_t cp = 0;
  if (!hex4(p, cp)) return {0, p, EscapeFault::kHexDigits};
  if (cp >= 0xDC00 && cp <= 0xDFFF) return {0, p - 1, EscapeFault::kLoneLowSurrogate};
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
      return {0, p, EscapeFault::kUnpairedHighSurrogate};
    p += 2;
    std::uint32_t low = 0;
    if (!hex4(p, low)) return {0, p, EscapeFault::kHexDigits};
    if (low < 0xDC00 || low > 0xDFFF) return {0, p - 1, EscapeFault::kUnpairedHighSurrogate};
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  return {static_cast<char32_t>(cp), p, EscapeFault::kNone};
}

enum class StringFault : std::uint8_t {
  kNone,
  kMissingQuote,          // the text ends inside the string
  kIllFormedUtf8,         // a byte that starts or continues no well-formed sequence
  kControlCharacter,      // a raw byte below 0x20
  kHexDigits,             // fewer than four hex digits after "\u"
  kLoneLowSurrogate,      // U+DC00..U+DFFF with no high half before it
  kUnpairedHighSurrogate, // U+D800..U+DBFF not followed by an escaped low half
  kBadEscape              // a backslash before a letter that starts no escape
};

struct StringToken {
  const char* end = nullptr; // past the closing quote; on a fault, the byte the fault lies at
  StringFault fault = StringFault::kNone;
  bool escaped = false; // a backslash was met (also in a string that then failed)
  bool ok() const { return fault == StringFault::kNone; }
};

// The string whose opening quote is at p, checked as the readers check it (well-formed UTF-8, no
// raw control characters, escapes and surrogate pairs as above) without decoding it.
inline StringToken scan_string(const char* p, const char* end) {
  StringToken out;
  auto fail = [&out](StringFault f, const char* at) {
    out.fault = f;
    out.end = at;
    return out;
  };
  ++p;
  for (;;) {
    p = find_string_special(p, end);
    if (p == end) return fail(StringFault::kMissingQuote, p);
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      out.end = p + 1;
      return out;
    }
    if (c >= 0x80) {
      const char* bad = nullptr;
      const std::size_t len = utf8::sequence_length(p, end, bad);
      if (len == 0)
        return fail(bad == end ? StringFault::kMissingQuote : StringFault::kIllFormedUtf8, bad);
      p += len;
      continue;
    }
    if (c < 0x20) return fail(StringFault::kControlCharacter, p);
    // A backslash.
    out.escaped = true;
    if (++p == end) return fail(StringFault::kMissingQuote, p);
    if (simple_escape(*p) >= 0) {
      ++p;
      continue;
    }
    if (*p != 'u') return fail(StringFault::kBadEscape, p);
    const UnicodeEscape u = scan_unicode_escape(p + 1, end);
    switch (u.fault) {
    case EscapeFault::kNone:
      break;
    case EscapeFault::kHexDigits:
      return fail(StringFault::kHexDigits, u.end);
    case EscapeFault::kLoneLowSurrogate:
      return fail(StringFault::kLoneLowSurrogate, u.end);
    case EscapeFault::kUnpairedHighSurrogate:
      return fail(StringFault::kUnpairedHighSurrogate, u.end);
    }
    p = u.end;
  }
}

// Appends the decoded text of a string's inside (between its quotes) that scan_string accepted.
inline void append_unescaped(std::string& out, const char* p, const char* end) {
  while (p != end) {
    const void* slash = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
    const char* run_end = slash != nullptr ? static_cast<const char*>(slash) : end;
    out.append(p, run_end);
    if (run_end == end) return;
    p = run_end + 1; // the letter of the escape, checked by the scan
    if (*p == 'u') {
      const UnicodeEscape u = scan_unicode_escape(p + 1, end);
      utf8::append(out, u.code_point);
      p = u.end;
    } else {
      out.push_back(static_cast<char>(simple_escape(*p)));
      ++p;
    }
  }
}

enum class NumberFault : std::uint8_t {
  kNone,
  kDigitAfterMinus,
  kDigitAfterPoint,
  kDigitAfterExponent
};

struct NumberToken {
  const char* end = nullptr; // past the number; on a fault, where a digit was expected
  NumberFault fault = NumberFault::kNone;
  bool negative = false;
  bool integral = true; // written without fraction and exponent
};

inline bool is_digit_at(const char* p, const char* end) {
  return p != end && *p >= '0' && *p <= '9';
}

// The number that starts at p (a minus or a digit), by the JSON grammar.
inline NumberToken scan_number(const char* p, const char* end) {
  NumberToken out;
  out.negative = *p == '-';
  if (out.negative) ++p;
  auto fault = [&](NumberFault f) {
    out.end = p;
    out.fault = f;
    return out;
  };
  if (!is_digit_at(p, end)) return fault(NumberFault::kDigitAfterMinus);
  if (*p == '0') {
    ++p;
  } else {
    while (is_digit_at(p, end)) ++p;
  }
  if (p != end && *p == '.') {
    out.integral = false;
    ++p;
    if (!is_digit_at(p, end)) return fault(NumberFault::kDigitAfterPoint);
    while (is_digit_at(p, end)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    out.integral = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (!is_digit_at(p, end)) return fault(NumberFault::kDigitAfterExponent);
    while (is_digit_at(p, end)) ++p;
  }
  out.end = p;
  return out;
}

// How the readers hold a number the grammar accepted: an integer within 64 bits keeps its kind
// (signed when written with a minus, unsigned otherwise); a longer integer, a fraction or an
// exponent is read as the nearest double, independent of the C locale; an overflow is refused.
struct NumberValue {
  enum class Kind : std::uint8_t { kSigned, kUnsigned, kDouble, kRefused };
  Kind kind = Kind::kRefused;
  // The double lay beyond the range of a plain conversion: an overflow (refused), or an
  // underflow read as the C library rounds it.
  bool out_of_range = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
  double double_value = 0;
};
NumberValue read_number(const char* begin, const NumberToken& token);

} // namespace lm::json
