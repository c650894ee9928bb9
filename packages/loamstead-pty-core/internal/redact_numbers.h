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

NumberShapes number_shapes(std::string_view text);

} // namespace lm::pty_core::internal
