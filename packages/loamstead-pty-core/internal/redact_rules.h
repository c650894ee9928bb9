// The redaction rule table and the constants of the number passes: what is redacted, in which
// order, and the needles that let the engine skip a rule. Changes with the kinds of secrets.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace lm::pty_core::internal {

// Every match of a rule contains one of its needles (in ASCII lower case for a caseless rule), so
// a text holding none of them is skipped without running the pattern. Caseless needles are only
// trusted on ASCII text: Unicode case folding can match other letters (U+017F for "s").
struct RuleDef {
  std::string_view kind;
  std::string_view source;
  std::optional<std::string_view> replacement;
  std::array<std::string_view, 6> needles;
  bool caseless = false;
};

// The rules in the order they run.
std::span<const RuleDef> redaction_rule_defs();

inline constexpr std::string_view kSsnKind = "SSN";
inline constexpr std::string_view kPanKind = "PAN";
inline constexpr std::string_view kSsnMarker = "[REDACTED-SSN]";
inline constexpr std::string_view kPanMarker = "[REDACTED-PAN]";

} // namespace lm::pty_core::internal
