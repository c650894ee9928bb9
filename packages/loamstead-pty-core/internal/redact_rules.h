// The redaction rule table and the constants of the number passes: what is redacted, in which
// order, and the needles that let the engine skip a rule. Changes with the kinds of secrets.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace lm::pty_core::internal {

// The characters a match may hold right before its needle, in any number (see RuleDef::lead_run).
enum class LeadRun {
  kNone,
  kName,   // [A-Za-z0-9_-]: a setting or member name around a secret word
  kScheme, // [a-z0-9+.-]: a URL scheme before "://"
};

// What follows the name a needle of a kName rule lies in, name characters [A-Za-z0-9_-] included
// (see RuleDef::after_name).
enum class AfterName {
  kAny,
  kSetting, // white space, then ":" or "="
  kMember,  // a quote, white space, ":", white space and a quote: a JSON member with a string value
};

// Every match of a rule contains one of its needles (in ASCII lower case for a caseless rule), so
// a text holding none of them is skipped without running the pattern. A caseless needle's letter
// may also be written as a character beyond ASCII (Unicode case folding: U+017F for "s"), so in
// such text any non-ASCII character stands for any letter of it.
// A match starts at most `lead` characters, plus a `lead_run` of characters, before the needle it
// holds, so the search of a rule starts there, not at the start of the text. For a caseless rule
// the run also takes non-ASCII characters (a name's letters may be folded ones).
// In ASCII text, a needle whose name is not followed by `after_name` cannot be part of a match.
struct RuleDef {
  std::string_view kind;
  std::string_view source;
  std::optional<std::string_view> replacement;
  std::array<std::string_view, 6> needles;
  bool caseless = false;
  std::size_t lead = 0;
  LeadRun lead_run = LeadRun::kNone;
  AfterName after_name = AfterName::kAny;
};

// The rules in the order they run.
std::span<const RuleDef> redaction_rule_defs();

inline constexpr std::string_view kSsnKind = "SSN";
inline constexpr std::string_view kPanKind = "PAN";
inline constexpr std::string_view kSsnMarker = "[REDACTED-SSN]";
inline constexpr std::string_view kPanMarker = "[REDACTED-PAN]";

} // namespace lm::pty_core::internal
