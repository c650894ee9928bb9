// Checks of a redaction rule table: the shape of its needles (constexpr, so a table can also be
// checked where it is compiled), and each rule against samples of its own, so that a rule whose
// needles cannot gate what it matches is caught by a test instead of never redacting.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "loamstead-pty-core/internal/redact_rules.h"

namespace lm::pty_core::internal {

// The most rules the needle index keeps apart (one bit each).
inline constexpr std::size_t kMaxGatedRules = 32;

// What is wrong with the needles of one rule, or nullptr: at least one needle; each either empty
// (unused) or of two bytes or more, since the index finds needles by their first two bytes; a
// caseless rule's needles in ASCII lower case, since the text is lowered to meet them.
constexpr const char* needle_fault(const RuleDef& rule) {
  bool any = false;
  for (std::size_t k = 0; k < rule.needles.size(); ++k) {
    // A reference: GCC 12 cannot copy an element of a namespace-scope table in a constant
    // expression.
    const std::string_view& needle = rule.needles[k];
    if (needle.empty()) continue;
    any = true;
    if (needle.size() < 2) return "a needle of one byte (needles are found by their first two)";
    for (char c : needle) {
      if (rule.caseless && c >= 'A' && c <= 'Z') return "an upper-case needle in a caseless rule";
    }
  }
  return any ? nullptr : "no needle";
}

// The place of the first rule whose needles are at fault, or the table's size.
constexpr std::size_t first_needle_fault(std::span<const RuleDef> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (needle_fault(table[i]) != nullptr) return i;
  }
  return table.size();
}

// Examples of what one rule must redact, by the rule's kind.
struct RuleSamples {
  std::string_view kind;
  std::vector<std::string_view> samples;
};

// Every fault of `table` against `samples` (one entry per rule, in the table's order), one
// message each, naming the rule by its place and kind: a needle fault; a missing or misplaced
// sample entry; a sample the rule's pattern does not match; a match that holds none of the
// rule's needles (the gate would skip it); a needle that occurs in no sample's match.
std::vector<std::string> check_rule_table(std::span<const RuleDef> table,
                                          std::span<const RuleSamples> samples);

} // namespace lm::pty_core::internal
