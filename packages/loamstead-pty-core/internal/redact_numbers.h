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

// Whether a text may hold an SSN candidate (three, two and four digits joined by hyphens) or a
// card candidate (13 or more digits, each two apart by at most one space or hyphen). A character
// beyond ASCII counts as a digit (the patterns take digits of every script), so skipping a pass
// where its shape is missing changes nothing.
struct NumberShapes {
  bool ssn = false;
  bool card = false;
};

inline NumberShapes number_shapes(std::string_view text) {
  NumberShapes found;
  std::size_t run = 0;          // digits in the current run
  bool after_separator = false; // the card run's last character was a space or a hyphen
  std::size_t card = 0;         // digits of the current card-shaped run
  enum { kNone, kAfterArea, kAfterGroup } ssn = kNone;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) == 0x80) continue; // inside a character already counted
    if ((c >= '0' && c <= '9') || c >= 0x80) {
      ++run;
      ++card;
      after_separator = false;
      if (ssn == kAfterGroup && run >= 4) found.ssn = true;
      if (card >= 13) found.card = true;
      if (found.ssn && found.card) break;
      continue;
    }
    if (c == '-') {
      ssn = ssn == kAfterArea && run == 2 ? kAfterGroup : run >= 3 ? kAfterArea : kNone;
    } else {
      ssn = kNone;
    }
    if ((c == ' ' || c == '-') && run > 0 && !after_separator) {
      after_separator = true;
    } else {
      after_separator = false;
      card = 0;
    }
    run = 0;
  }
  return found;
}

} // namespace lm::pty_core::internal
