// Redaction of secrets and personal numbers in tool output: an ordered table of pattern rules,
// the US Social Security number and payment-card passes, and a retry without combining marks.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unicode.h"

namespace lm::pty_core {

namespace internal {
class Pattern;
}

// The redacted text and the kind labels that changed it, in order of first change, each once.
// Labels are static texts.
struct Redaction {
  std::string text;
  std::vector<std::string_view> kinds;
};

// One rule: matches of `pattern` become `replacement` ("$1" expands to group 1) or, without a
// template, "[REDACTED-" kind "]".
struct RedactionRule {
  std::string_view kind;
  std::string_view source; // the pattern text, for tests and benchmarks
  std::optional<std::string_view> replacement;
  const internal::Pattern* pattern = nullptr; // owned by the process-wide table
};

// Kind and marker of a text the engine could not scan (match limit, invalid UTF-8): the whole
// text is replaced, so nothing unscanned ever leaves.
inline constexpr std::string_view kUnscannableKind = "UNSCANNABLE";
inline constexpr std::string_view kUnscannableMarker = "[REDACTED-UNSCANNABLE]";

// The entry point. A first pass over the text; when the text holds combining marks, a second
// pass over the first pass's result with the marks removed, so a token split by a mark is still
// caught. When the second pass changes anything, the result is its text (every mark gone) with
// the kinds of both passes; otherwise the first pass stands. Never fails: an engine error gives
// the unscannable marker. Thread rule: any thread.
Redaction redact_text(std::string_view text);

// redact_text without the copy of a text it leaves as it is: when `kinds` is empty, `text` is
// empty too and the input stands unchanged. Thread rule: any thread.
Redaction redact_text_changes(std::string_view text);

// One complete pass: the rules in table order, then the SSN pass, then the card pass. Fails
// closed like redact_text.
Redaction apply_redaction_rules(std::string_view text);

// The rule table in order; built once per process at first use (safe under concurrent first use).
const std::vector<RedactionRule>& build_redaction_rules();

// Sources of the two candidate patterns (compiled once per process at first use).
std::string_view ssn_pattern_source();
std::string_view pan_pattern_source();

// The ASCII digits 0-9 of a card candidate, in order.
std::string card_digits(std::string_view candidate);
// The Luhn check over ASCII digits (ISO/IEC 7812-1); false for an empty text.
bool passes_luhn(std::string_view digits);

// The mark helpers of base/unicode, under the names this package's callers use.
inline std::string strip_combining_marks(std::string_view text) {
  return unicode::strip_combining_marks(text);
}
inline bool has_combining_marks(std::string_view text) {
  return unicode::has_combining_marks(text);
}

} // namespace lm::pty_core
