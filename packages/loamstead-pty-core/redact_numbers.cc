#include "loamstead-pty-core/internal/redact_numbers.h"

#include <array>
#include <cstdint>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/uchar.h>

#include "base/unicode.h"
#include "loamstead-pty-core/redact.h"

namespace lm::pty_core {
namespace internal {
namespace {

// The value of a run of decimal digits (any script's); -1 when a character is not a digit.
long digits_value(std::string_view digits) {
  long value = 0;
  std::size_t pos = 0;
  while (pos < digits.size()) {
    auto cp = unicode::decode_utf8(digits, pos);
    if (!cp) return -1;
    int d = u_charDigitValue(static_cast<UChar32>(*cp));
    if (d < 0) return -1;
    value = value * 10 + d;
  }
  return value;
}

// The shapes as two small automata over byte classes. A continuation byte belongs to the
// character before it and changes nothing.
enum ByteClass : std::uint8_t { kDigit, kHyphen, kSpace, kContinuation, kOther, kClasses };

constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    t[b] = (b >= '0' && b <= '9') || b >= 0xC0 ? kDigit
           : b >= 0x80                         ? kContinuation
           : b == '-'                          ? kHyphen
           : b == ' '                          ? kSpace
                                               : kOther;
  }
  return t;
}();

// Card: state 2n + s after n digits (n capped at 13, the accepting count), s = 1 right after
// their single separator.
constexpr std::uint8_t kCardAccept = 26;
constexpr auto kCardStep = [] {
  std::array<std::array<std::uint8_t, kClasses>, kCardAccept + 1> t{};
  for (int state = 0; state <= kCardAccept; ++state) {
    const int n = state / 2;
    const bool after_separator = state % 2 == 1;
    auto& row = t[state];
    if (state == kCardAccept) {
      row.fill(kCardAccept);
      continue;
    }
    row[kDigit] = static_cast<std::uint8_t>(2 * (n + 1 > 13 ? 13 : n + 1));
    const auto separator = static_cast<std::uint8_t>(n > 0 && !after_separator ? 2 * n + 1 : 0);
    row[kHyphen] = separator;
    row[kSpace] = separator;
    row[kContinuation] = static_cast<std::uint8_t>(state);
    row[kOther] = 0;
  }
  return t;
}();

// SSN: the runs of digits and hyphens seen last. A run of three or more digits can open a number.
enum SsnState : std::uint8_t {
  kRun0,
  kRun1,
  kRun2,
  kRun3, // a run of digits (kRun3: three or more)
  kAfterArea,
  kGroup1,
  kGroup2,
  kAfterGroup,
  kSerial1,
  kSerial2,
  kSerial3,
  kSsnAccept,
  kSsnStates
};
constexpr auto kSsnStep = [] {
  std::array<std::array<std::uint8_t, kClasses>, kSsnStates> t{};
  constexpr std::uint8_t digit[kSsnStates] = {kRun1,    kRun2,    kRun3,      kRun3,
                                              kGroup1,  kGroup2,  kRun3,      kSerial1,
                                              kSerial2, kSerial3, kSsnAccept, kSsnAccept};
  for (int state = 0; state < kSsnStates; ++state) {
    auto& row = t[state];
    if (state == kSsnAccept) {
      row.fill(kSsnAccept);
      continue;
    }
    row[kDigit] = digit[state];
    row[kHyphen] = state == kRun3 || state == kSerial3 ? kAfterArea
                   : state == kGroup2                  ? kAfterGroup
                                                       : kRun0;
    row[kSpace] = kRun0;
    row[kOther] = kRun0;
    row[kContinuation] = static_cast<std::uint8_t>(state);
  }
  return t;
}();

// Both automata as one: state card * kSsnStates + ssn, one table step per byte.
constexpr std::size_t kStates = std::size_t{kCardAccept + 1} * kSsnStates;
constexpr auto kStep = [] {
  std::array<std::array<std::uint16_t, kClasses>, kStates> t{};
  for (std::size_t state = 0; state < kStates; ++state) {
    for (std::size_t c = 0; c < kClasses; ++c) {
      t[state][c] = static_cast<std::uint16_t>(kCardStep[state / kSsnStates][c] * kSsnStates +
                                               kSsnStep[state % kSsnStates][c]);
    }
  }
  return t;
}();

// Each digit step of the automata takes one byte of class kDigit: the SSN shape needs 3 + 2 + 4
// of them (the card shape 13).
constexpr std::size_t kSsnDigits = 9;

#if defined(__SSE2__)
// Of the sixteen bytes at `p`, those of class kDigit (all bits set) and the others (zero).
__m128i digit_class_at(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // As signed bytes: '0'..'9' is 0x30..0x39, and 0xC0..0xFF is -64..-1.
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)),
                                      _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i lead =
      _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-65)), _mm_cmplt_epi8(v, _mm_setzero_si128()));
  return _mm_or_si128(digit, lead);
}
#endif

// Whether `text` holds at least `want` bytes of class kDigit (ASCII digits and the lead bytes
// 0xC0 and above).
bool has_digit_class_bytes(std::string_view text, std::size_t want) {
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  while (i + 16 <= text.size() && count < want) {
    // Up to 255 blocks counted in the byte lanes (a hit is -1), then summed.
    __m128i lanes = _mm_setzero_si128();
    for (std::size_t blocks = 0; blocks < 255 && i + 16 <= text.size(); ++blocks, i += 16) {
      lanes = _mm_sub_epi8(lanes, digit_class_at(p + i));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
  if (i < text.size() && text.size() >= 16 && count < want) {
    // The rest within the text's last sixteen bytes, less the ones counted already.
    const std::size_t last = text.size() - 16;
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(digit_class_at(p + last))) >> (i - last);
    for (unsigned m = mask; m != 0; m &= m - 1) ++count;
    i = text.size();
  }
#endif
  for (; i < text.size() && count < want; ++i)
    count += kByteClass[static_cast<unsigned char>(text[i])] == kDigit ? 1 : 0;
  return count >= want;
}

} // namespace

NumberShapes number_shapes(std::string_view text) {
  // Too few digits for either shape: the automata could not accept.
  if (!has_digit_class_bytes(text, kSsnDigits)) return {};
  std::uint16_t state = 0;
  for (char ch : text) state = kStep[state][kByteClass[static_cast<unsigned char>(ch)]];
  return {state % kSsnStates == kSsnAccept, state / kSsnStates == kCardAccept};
}

bool is_valid_ssn(std::string_view text, const MatchSpans& m) {
  long area = digits_value(m[1].of(text));
  long group = digits_value(m[2].of(text));
  long serial = digits_value(m[3].of(text));
  if (area < 0 || group < 0 || serial < 0) return false;
  return area != 0 && area != 666 && area <= 899 && group != 0 && serial != 0;
}

bool is_card_number(std::string_view candidate) {
  std::string digits = card_digits(candidate);
  return digits.size() >= 13 && digits.size() <= 19 && passes_luhn(digits);
}

} // namespace internal

std::string card_digits(std::string_view candidate) {
  std::string digits;
  for (char c : candidate) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}

bool passes_luhn(std::string_view digits) {
  if (digits.empty()) return false;
  int sum = 0;
  bool doubled = false;
  for (std::size_t i = digits.size(); i-- > 0;) {
    const char digit = digits[i];
    if (digit < '0' || digit > '9') return false;
    int d = digit - '0';
    if (doubled) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

} // namespace lm::pty_core
