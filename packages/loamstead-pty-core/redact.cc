// The redaction engine: compiles the rule table once, gates each rule by its needles, rewrites
// matches and runs the number passes and the retry without combining marks.
#include "loamstead-pty-core/redact.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/unicode.h"
#include "loamstead-pty-core/internal/pattern.h"
#include "loamstead-pty-core/internal/redact_numbers.h"
#include "loamstead-pty-core/internal/redact_rules.h"

namespace lm::pty_core {
namespace {

using internal::census;
using internal::DigitCensus;
using internal::FindResult;
using internal::is_card_number;
using internal::is_valid_ssn;
using internal::kPanKind;
using internal::kPanMarker;
using internal::kSsnKind;
using internal::kSsnMarker;
using internal::MatchSpans;
using internal::Pattern;
using internal::RuleDef;

struct CompiledRules {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::vector<RedactionRule> rules;
};

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Every needle of every rule, by its first byte: one scan of the text finds which rules' needles
// occur in it (caseless needles against the text's ASCII lower case), in place of one search
// per needle.
class NeedleIndex {
public:
  static constexpr std::size_t kMaxRules = 32;

  NeedleIndex() {
    auto defs = internal::redaction_rule_defs();
    if (defs.size() > kMaxRules) std::abort();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if (defs[i].caseless) caseless_rules_ |= bit;
      for (std::string_view needle : defs[i].needles) {
        if (needle.empty()) continue;
        auto& list = defs[i].caseless ? folded_[static_cast<unsigned char>(needle[0])]
                                      : exact_[static_cast<unsigned char>(needle[0])];
        list.push_back(Entry{needle, bit});
      }
    }
  }

  // The rules whose matches the text may hold: a needle occurs, or (caseless rules) the text is
  // not ASCII, where Unicode case folding can match other letters (U+017F for "s").
  std::uint32_t candidates(std::string_view text) const {
    std::uint32_t found = 0;
    bool ascii = true;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[i];
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        continue;
      }
      for (const Entry& e : exact_[static_cast<unsigned char>(c)]) {
        if ((found & e.bit) == 0 && e.needle.size() <= n - i &&
            text.compare(i, e.needle.size(), e.needle) == 0) {
          found |= e.bit;
        }
      }
      for (const Entry& e : folded_[static_cast<unsigned char>(ascii_lower(c))]) {
        if ((found & e.bit) == 0 && e.needle.size() <= n - i &&
            folded_equal(text.substr(i, e.needle.size()), e.needle)) {
          found |= e.bit;
        }
      }
    }
    return ascii ? found : found | caseless_rules_;
  }

private:
  struct Entry {
    std::string_view needle;
    std::uint32_t bit;
  };
  static bool folded_equal(std::string_view text, std::string_view lower_needle) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (ascii_lower(text[k]) != lower_needle[k]) return false;
    }
    return true;
  }
  std::array<std::vector<Entry>, 256> exact_;
  std::array<std::vector<Entry>, 256> folded_;
  std::uint32_t caseless_rules_ = 0;
};

const NeedleIndex& needle_index() {
  static const NeedleIndex& index = *new NeedleIndex(); // never destroyed, as the rule table
  return index;
}

const CompiledRules& compiled_rules() {
  // Function-local static: one thread builds, concurrent first callers wait. Never destroyed: job
  // threads are not joined and may still be redacting while the process exits.
  static const CompiledRules& table = *new CompiledRules([] {
    CompiledRules t;
    for (const RuleDef& rule_def : internal::redaction_rule_defs()) {
      t.patterns.push_back(std::make_unique<Pattern>(rule_def.source));
      t.rules.push_back(RedactionRule{rule_def.kind, rule_def.source, rule_def.replacement,
                                      t.patterns.back().get()});
    }
    return t;
  }());
  return table;
}

const Pattern& ssn_pattern() {
  static const Pattern& pattern = *new Pattern(ssn_pattern_source()); // never destroyed, as above
  return pattern;
}

const Pattern& pan_pattern() {
  static const Pattern& pattern = *new Pattern(pan_pattern_source());
  return pattern;
}

void add_kind(std::vector<std::string_view>& kinds, std::string_view kind) {
  for (std::string_view k : kinds) {
    if (k == kind) return;
  }
  kinds.push_back(kind);
}

// Rewrites every non-overlapping match, left to right: `emit` appends what replaces one match
// (possibly the match itself). Returns nullopt on an engine error, else whether the text changed;
// `text` is updated in place.
template <class Emit>
std::optional<bool> rewrite_matches(const Pattern& pattern, std::string& text, Emit&& emit) {
  MatchSpans m;
  FindResult found = pattern.find(text, 0, m);
  if (found == FindResult::kError) return std::nullopt;
  if (found == FindResult::kNone) return false;
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t copied = 0;
  while (found == FindResult::kFound) {
    out.append(text, copied, m[0].begin - copied);
    emit(std::string_view(text), m, out);
    copied = m[0].end;
    std::size_t next = m[0].end;
    if (m[0].end == m[0].begin) {
      // An empty match cannot be rewritten twice at one place: copy one character and move on.
      if (next >= text.size()) break;
      std::size_t step = next;
      if (!unicode::decode_utf8(text, step)) step = next + 1;
      out.append(text, next, step - next);
      copied = next = step;
    }
    found = pattern.find(text, next, m);
    if (found == FindResult::kError) return std::nullopt;
  }
  out.append(text, copied, std::string::npos);
  // Matches already in their redacted form give the same text: no change, no kind.
  if (out == text) return false;
  text = std::move(out);
  return true;
}

void expand_template(std::string_view templ, std::string_view group1, std::string& out) {
  std::size_t pos = templ.find("$1");
  if (pos == std::string_view::npos) {
    out.append(templ);
    return;
  }
  out.append(templ.substr(0, pos));
  out.append(group1);
  out.append(templ.substr(pos + 2));
}

void emit_rule(const RedactionRule& rule, std::string_view text, const MatchSpans& m,
               std::string& out) {
  if (rule.replacement) {
    expand_template(*rule.replacement, m[1].of(text), out);
    return;
  }
  out.append("[REDACTED-").append(rule.kind).append("]");
}

void emit_ssn(std::string_view text, const MatchSpans& m, std::string& out) {
  out.append(is_valid_ssn(text, m) ? kSsnMarker : m[0].of(text));
}

void emit_card(std::string_view text, const MatchSpans& m, std::string& out) {
  out.append(is_card_number(m[0].of(text)) ? kPanMarker : m[0].of(text));
}

// One pass over valid UTF-8; nullopt when the engine could not scan it.
std::optional<Redaction> run_pass(std::string_view input) {
  Redaction r{std::string(input), {}};
  const auto& rules = compiled_rules().rules;
  const NeedleIndex& needles = needle_index();
  std::uint32_t candidates = needles.candidates(r.text);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RedactionRule& rule = rules[i];
    if ((candidates & (std::uint32_t{1} << i)) == 0) continue;
    auto changed = rewrite_matches(*rule.pattern, r.text,
                                   [&](std::string_view text, const MatchSpans& m,
                                       std::string& out) { emit_rule(rule, text, m, out); });
    if (!changed) return std::nullopt;
    if (!*changed) continue;
    add_kind(r.kinds, rule.kind);
    candidates = needles.candidates(r.text);
  }
  // Replacing SSNs only removes digits, so the census stays an upper bound for the card pass.
  DigitCensus digits = census(r.text);
  if (digits.may_hold_ssn()) {
    auto changed = rewrite_matches(ssn_pattern(), r.text, emit_ssn);
    if (!changed) return std::nullopt;
    if (*changed) add_kind(r.kinds, kSsnKind);
  }
  if (digits.may_hold_card()) {
    auto changed = rewrite_matches(pan_pattern(), r.text, emit_card);
    if (!changed) return std::nullopt;
    if (*changed) add_kind(r.kinds, kPanKind);
  }
  return r;
}

Redaction unscannable() {
  return Redaction{std::string(kUnscannableMarker), {kUnscannableKind}};
}

} // namespace

const std::vector<RedactionRule>& build_redaction_rules() {
  return compiled_rules().rules;
}

Redaction apply_redaction_rules(std::string_view text) {
  if (!unicode::is_valid_utf8(text)) return unscannable();
  auto pass = run_pass(text);
  return pass ? std::move(*pass) : unscannable();
}

Redaction redact_text(std::string_view text) {
  // The engine runs on valid UTF-8 only; anything else cannot be scanned and does not leave.
  if (!unicode::is_valid_utf8(text)) return unscannable();
  auto first = run_pass(text);
  if (!first) return unscannable();
  // The retry runs whenever marks are present, also after a hit elsewhere: it works on the first
  // pass's result, so what that pass replaced stays replaced and a token split by a mark is
  // caught all the same.
  if (!unicode::has_combining_marks(first->text)) return std::move(*first);
  auto second = run_pass(unicode::strip_combining_marks(first->text));
  if (!second) return unscannable();
  if (second->kinds.empty()) return std::move(*first);
  for (std::string_view kind : second->kinds) add_kind(first->kinds, kind);
  return Redaction{std::move(second->text), std::move(first->kinds)};
}

} // namespace lm::pty_core
