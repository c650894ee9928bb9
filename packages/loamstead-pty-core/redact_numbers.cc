#include "loamstead-pty-core/internal/redact_numbers.h"

#include <string>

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

} // namespace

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
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it < '0' || *it > '9') return false;
    int d = *it - '0';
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
