// The checks of the number passes: which SSN-shaped and card-shaped candidates are real numbers,
// and the digit census that lets a pass be skipped. Changes with the number rules.
#pragma once

#include <cstddef>
#include <string_view>

#include "loamstead-pty-core/internal/pattern.h"

namespace lm::pty_core::internal {

// Groups 1-3 of an SSN candidate (area, group, serial; digits of any script) form an issued number.
bool is_valid_ssn(std::string_view text, const MatchSpans& m);

// A card candidate whose ASCII digits number 13 to 19 and pass the Luhn check.
bool is_card_number(std::string_view candidate);

// The number passes cannot find a candidate in ASCII text with too few digits; skipping them
// there changes nothing (digits of other scripts are never ASCII, so such text always runs).
struct DigitCensus {
  std::size_t ascii_digits = 0;
  bool non_ascii = false;
  bool hyphen = false;
  bool may_hold_ssn() const { return non_ascii || (ascii_digits >= 9 && hyphen); }
  bool may_hold_card() const { return non_ascii || ascii_digits >= 13; }
};

inline DigitCensus census(std::string_view text) {
  DigitCensus c;
  for (char ch : text) {
    c.ascii_digits += ch >= '0' && ch <= '9';
    c.non_ascii |= static_cast<unsigned char>(ch) >= 0x80;
    c.hyphen |= ch == '-';
  }
  return c;
}

} // namespace lm::pty_core::internal
