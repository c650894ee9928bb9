// The redaction engine: compiles the rule table once, gates each rule by its needles, rewrites
// matches and runs the number passes and the retry without combining marks.
#include "loamstead-pty-core/redact.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// The needle filter shuffles bytes (SSSE3), chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LM_REDACT_NIBBLE_FILTER 1
#include <tmmintrin.h>
#else
#define LM_REDACT_NIBBLE_FILTER 0
#endif

#include "base/ascii.h"
#include "base/unicode.h"
#include "loamstead-pty-core/internal/pattern.h"
#include "loamstead-pty-core/internal/redact_numbers.h"
#include "loamstead-pty-core/internal/redact_rule_check.h"
#include "loamstead-pty-core/internal/redact_rules.h"
#include "loamstead-pty-core/internal/redact_ungated.h"

namespace lm::pty_core {
namespace {

using internal::AfterName;
using internal::FindResult;
using internal::is_card_number;
using internal::is_valid_ssn;
using internal::kPanKind;
using internal::kPanMarker;
using internal::kSsnKind;
using internal::kSsnMarker;
using internal::LeadRun;
using internal::MatchSpans;
using internal::number_shapes;
using internal::NumberShapes;
using internal::Pattern;
using internal::RuleDef;

struct CompiledRules {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::vector<RedactionRule> rules;
};

// The byte length of the UTF-8 character that starts with `lead` (valid UTF-8).
std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Which rules may match a text, and where the first needle of each occurs.
struct Candidates {
  static constexpr std::size_t kMaxRules = internal::kMaxGatedRules;
  std::uint32_t rules = 0;
  static_assert(kMaxRules <= sizeof rules * 8, "one bit of `rules` a rule");
  std::array<std::size_t, kMaxRules> first{};
  bool has(std::size_t rule) const { return (rules & (std::uint32_t{1} << rule)) != 0; }
};

// Every needle of every rule, behind a table of the byte pairs they start with: one scan of the
// text finds which rules' needles occur in it and where first, in place of one search per needle.
// Caseless needles are compared with the text's ASCII lower case; in text beyond ASCII they are
// looked for once more with any non-ASCII character standing for any letter.
class NeedleIndex {
public:
  NeedleIndex() {
    // The table's size and its needles' shape are held where it is compiled (redact_rules.cc);
    // these checks only stand behind that.
    auto defs = internal::redaction_rule_defs();
    if (defs.size() > Candidates::kMaxRules) std::abort();
    for (std::size_t i = 0; i < defs.size(); ++i) {
      for (std::string_view needle : defs[i].needles) {
        if (needle.empty()) continue;
        if (needle.size() < 2) std::abort(); // the pair table needs two bytes
        const Entry e{needle, static_cast<std::uint32_t>(i), defs[i].after_name};
        const char a = needle[0];
        const char b = needle[1];
        if (defs[i].caseless) {
          if (ascii::is_letter(a)) caseless_letters_.push_back(e);
          for (char x : {a, upper(a)}) {
            for (char y : {b, upper(b)}) mark_pair(x, y);
          }
          folded_[static_cast<unsigned char>(a)].push_back(e);
        } else {
          mark_pair(a, b);
          exact_[static_cast<unsigned char>(a)].push_back(e);
        }
      }
    }
    build_filter();
  }

  // `ascii`: the text is ASCII only.
  Candidates candidates(std::string_view text, bool ascii) const {
    Candidates c;
    const std::size_t n = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
#if LM_REDACT_NIBBLE_FILTER
    if (nibbles_) i = scan_blocks(text, ascii, c);
#endif
    for (; i + 1 < n; ++i) {
      if (pair_marked(bytes + i)) at(text, i, ascii, c);
    }
    if (!ascii) find_caseless_beyond_ascii(text, c);
    return c;
  }

private:
  struct Entry {
    std::string_view needle;
    std::uint32_t rule;
    AfterName after_name;
  };

  // Whether some needle starts with the two bytes at `p`.
  bool pair_marked(const unsigned char* p) const {
    const unsigned pair = p[0] | (unsigned{p[1]} << 8);
    return (pairs_[pair >> 6] >> (pair & 63) & 1) != 0;
  }

  // The needles that start at place `i` of `text`, whose pair is marked.
  void at(std::string_view text, std::size_t i, bool ascii, Candidates& c) const {
    const std::size_t n = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (const Entry& e : exact_[bytes[i]]) {
      if (!c.has(e.rule) && e.needle.size() <= n - i &&
          std::memcmp(bytes + i, e.needle.data(), e.needle.size()) == 0 &&
          (!ascii || name_followed_as_needed(text, i, e.after_name))) {
        found(c, e.rule, i);
      }
    }
    for (const Entry& e : folded_[static_cast<unsigned char>(ascii::lower(text[i]))]) {
      if (!c.has(e.rule) && e.needle.size() <= n - i &&
          folded_equal(text.substr(i, e.needle.size()), e.needle) &&
          (!ascii || name_followed_as_needed(text, i, e.after_name))) {
        found(c, e.rule, i);
      }
    }
  }

#if LM_REDACT_NIBBLE_FILTER
  // A filter of the marked pairs by the nibbles of their bytes, sixteen places at a time (one
  // byte shuffle per nibble). Each pair falls in one of eight buckets (by its first byte); per
  // bucket and side of the pair, the tables hold which low and which high nibbles occur. A place
  // whose two bytes have all four nibbles in some bucket may start a marked pair; every other
  // place starts none.
  struct Nibbles {
    __m128i low[2];
    __m128i high[2];
  };
  void build_filter() {
    if (!__builtin_cpu_supports("ssse3")) return;
    alignas(16) std::array<std::array<std::uint8_t, 16>, 2> low{};
    alignas(16) std::array<std::array<std::uint8_t, 16>, 2> high{};
    for (unsigned pair = 0; pair < 65536; ++pair) {
      if ((pairs_[pair >> 6] >> (pair & 63) & 1) == 0) continue;
      const unsigned first = pair & 0xFF;
      const unsigned second = pair >> 8;
      const auto bucket = static_cast<std::uint8_t>(1U << (first & 7));
      low[0][first & 15] |= bucket;
      high[0][first >> 4] |= bucket;
      low[1][second & 15] |= bucket;
      high[1][second >> 4] |= bucket;
    }
    auto nibbles = std::make_unique<Nibbles>();
    for (std::size_t side = 0; side < 2; ++side) {
      nibbles->low[side] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low[side].data()));
      nibbles->high[side] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high[side].data()));
    }
    nibbles_ = std::move(nibbles);
  }

  // The places of `text` the filter takes sixteen at a time, while each has the byte after it;
  // returns the first place left to look at.
  [[gnu::target("ssse3")]] std::size_t scan_blocks(std::string_view text, bool ascii,
                                                   Candidates& c) const {
    const std::size_t n = text.size();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const Nibbles& t = *nibbles_;
    std::size_t i = 0;
    for (; i + 17 <= n; i += 16) {
      const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
      const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
      const __m128i first =
          _mm_and_si128(_mm_shuffle_epi8(t.low[0], _mm_and_si128(v1, nibble)),
                        _mm_shuffle_epi8(t.high[0], _mm_and_si128(_mm_srli_epi16(v1, 4), nibble)));
      const __m128i second =
          _mm_and_si128(_mm_shuffle_epi8(t.low[1], _mm_and_si128(v2, nibble)),
                        _mm_shuffle_epi8(t.high[1], _mm_and_si128(_mm_srli_epi16(v2, 4), nibble)));
      const __m128i none = _mm_cmpeq_epi8(_mm_and_si128(first, second), _mm_setzero_si128());
      for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(none)) ^ 0xFFFFU; mask != 0;
           mask &= mask - 1) {
        const std::size_t place = i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (pair_marked(bytes + place)) at(text, place, ascii, c);
      }
    }
    return i;
  }
#else
  void build_filter() {}
#endif

  static bool is_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  }
  // White space as the patterns' \s reads it in ASCII text.
  static bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  static std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at])) ++at;
    return at;
  }
  // Whether the name holding the needle at `at` of ASCII text is followed as `after` asks.
  static bool name_followed_as_needed(std::string_view text, std::size_t at, AfterName after) {
    if (after == AfterName::kAny) return true;
    while (at < text.size() && is_name_char(text[at])) ++at;
    if (after == AfterName::kSetting) {
      at = skip_space(text, at);
      return at < text.size() && (text[at] == ':' || text[at] == '=');
    }
    if (at >= text.size() || text[at] != '"') return false;
    at = skip_space(text, at + 1);
    if (at >= text.size() || text[at] != ':') return false;
    at = skip_space(text, at + 1);
    return at < text.size() && text[at] == '"';
  }

  static char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  void mark_pair(char a, char b) {
    const unsigned pair =
        static_cast<unsigned char>(a) | (unsigned{static_cast<unsigned char>(b)} << 8);
    pairs_[pair >> 6] |= std::uint64_t{1} << (pair & 63);
  }
  static void found(Candidates& c, std::uint32_t rule, std::size_t at) {
    c.rules |= std::uint32_t{1} << rule;
    c.first[rule] = at;
  }
  static bool folded_equal(std::string_view text, std::string_view lower_needle) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (ascii::lower(text[k]) != lower_needle[k]) return false;
    }
    return true;
  }

  // Whether `needle` may occur at character boundary `at` of valid UTF-8 `text` when any
  // non-ASCII character may fold to any of its letters.
  static bool may_fold_to(std::string_view text, std::size_t at, std::string_view needle) {
    for (char want : needle) {
      if (at >= text.size()) return false;
      const char c = text[at];
      if (static_cast<unsigned char>(c) < 0x80) {
        if (ascii::lower(c) != want) return false;
        ++at;
      } else {
        if (!ascii::is_letter(want)) return false;
        at += utf8_length(static_cast<unsigned char>(c));
      }
    }
    return true;
  }

  // The caseless rules' needles once more, with folded characters beyond ASCII: the earliest
  // place either way counts. Only places whose needle would cover a non-ASCII character can add
  // one (the ASCII ones were found above).
  void find_caseless_beyond_ascii(std::string_view text, Candidates& c) const {
    std::size_t beyond = 0; // the next non-ASCII byte at or after `at`
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (beyond < at) beyond = at;
      while (beyond < text.size() && static_cast<unsigned char>(text[beyond]) < 0x80) ++beyond;
      if (beyond == text.size()) break;
      const auto first = static_cast<unsigned char>(text[at]);
      if (is_continuation(text[at])) continue;
      const auto& entries =
          first < 0x80 ? folded_[static_cast<unsigned char>(ascii::lower(static_cast<char>(first)))]
                       : caseless_letters_;
      for (const Entry& e : entries) {
        if (c.has(e.rule) && c.first[e.rule] <= at) continue;
        if (beyond - at >= e.needle.size()) continue;
        if (may_fold_to(text, at, e.needle)) found(c, e.rule, at);
      }
    }
  }

  std::array<std::uint64_t, 65536 / 64> pairs_{};
#if LM_REDACT_NIBBLE_FILTER
  std::unique_ptr<const Nibbles> nibbles_; // none (no SSSE3): every place is looked at
#endif
  std::array<std::vector<Entry>, 256> exact_;
  std::array<std::vector<Entry>, 256> folded_; // the caseless needles, by their first byte
  std::vector<Entry> caseless_letters_;        // the caseless needles starting with a letter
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

// Rewrites every non-overlapping match at or after byte `from` (a character boundary before which
// no match starts), left to right: `emit` appends what replaces one match (possibly the match
// itself). Returns nullopt on an engine error, else whether the text changed; on a change `text`
// is the new text, held by `store`.
template <class Emit>
std::optional<bool> rewrite_matches(const Pattern& pattern, std::string_view& text,
                                    std::string& store, std::size_t from, Emit&& emit) {
  MatchSpans m;
  FindResult found = pattern.find(text, from, m);
  if (found == FindResult::kError) return std::nullopt;
  if (found == FindResult::kNone) return false;
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t copied = 0;
  while (found == FindResult::kFound) {
    out.append(text, copied, m[0].begin - copied);
    emit(text, m, out);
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
  out.append(text, copied);
  // Matches already in their redacted form give the same text: no change, no kind.
  if (out == text) return false;
  store = std::move(out);
  text = store;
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

bool in_lead_run(char c, LeadRun run, bool caseless) {
  if (caseless && static_cast<unsigned char>(c) >= 0x80) return true;
  switch (run) {
  case LeadRun::kNone:
    return false;
  case LeadRun::kName:
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  case LeadRun::kScheme:
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
  }
  return false;
}

// Where the search of a rule starts: no match of it begins before its first needle less its lead.
// Always a character boundary; lookbehinds still see the text before it.
std::size_t search_start(const RuleDef& def, std::string_view text, std::size_t needle_at) {
  std::size_t at = needle_at;
  if (def.lead_run != LeadRun::kNone) {
    while (at > 0 && in_lead_run(text[at - 1], def.lead_run, def.caseless)) --at;
    while (at > 0 && is_continuation(text[at])) --at;
  }
  for (std::size_t k = 0; k < def.lead && at > 0; ++k) {
    --at;
    while (at > 0 && is_continuation(text[at])) --at;
  }
  return at;
}

// One pass over valid UTF-8; nullopt when the engine could not scan it. `ascii` says the text is
// ASCII only. Ungated, every rule and number pass searches the whole text (the plain form the
// gates must agree with).
std::optional<Redaction> run_pass(std::string_view input, bool ascii, bool gated) {
  Redaction r;
  std::string_view text = input;
  const auto& rules = compiled_rules().rules;
  const auto defs = internal::redaction_rule_defs();
  const NeedleIndex& needles = needle_index();
  Candidates candidates = gated ? needles.candidates(text, ascii) : Candidates{};
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (gated) {
      // Straight to the next rule that may match.
      const std::uint32_t left = i < Candidates::kMaxRules ? candidates.rules >> i : 0;
      if (left == 0) break;
      i += static_cast<std::size_t>(__builtin_ctz(left));
    }
    const RedactionRule& rule = rules[i];
    const std::size_t from = gated ? search_start(defs[i], text, candidates.first[i]) : 0;
    auto changed = rewrite_matches(*rule.pattern, text, r.text, from,
                                   [&](std::string_view t, const MatchSpans& m, std::string& out) {
                                     emit_rule(rule, t, m, out);
                                   });
    if (!changed) return std::nullopt;
    if (!*changed) continue;
    add_kind(r.kinds, rule.kind);
    if (gated) candidates = needles.candidates(text, ascii);
  }
  NumberShapes shapes = gated ? number_shapes(text) : NumberShapes{true, true};
  if (shapes.ssn) {
    auto changed = rewrite_matches(ssn_pattern(), text, r.text, 0, emit_ssn);
    if (!changed) return std::nullopt;
    if (*changed) {
      add_kind(r.kinds, kSsnKind);
      if (gated) shapes = number_shapes(text);
    }
  }
  if (shapes.card) {
    auto changed = rewrite_matches(pan_pattern(), text, r.text, 0, emit_card);
    if (!changed) return std::nullopt;
    if (*changed) add_kind(r.kinds, kPanKind);
  }
  // Without a kind the text is the input, which the caller holds: `r.text` stays empty.
  return r;
}

Redaction unscannable() {
  return Redaction{std::string(kUnscannableMarker), {kUnscannableKind}};
}

// The input's text in a result whose kinds are empty, when asked for.
Redaction with_text(Redaction r, std::string_view input, bool copy_unchanged) {
  if (copy_unchanged && r.kinds.empty()) r.text.assign(input);
  return r;
}

Redaction redact(std::string_view text, bool gated, bool copy_unchanged) {
  // The engine runs on valid UTF-8 only; anything else cannot be scanned and does not leave.
  const bool ascii = gated && unicode::is_ascii(text);
  if (!ascii && !unicode::is_valid_utf8(text)) return unscannable();
  auto first = run_pass(text, ascii, gated);
  if (!first) return unscannable();
  // The retry runs whenever marks are present, also after a hit elsewhere: it works on the first
  // pass's result, so what that pass replaced stays replaced and a token split by a mark is
  // caught all the same. Rewriting ASCII text gives ASCII text, which holds no marks.
  const std::string_view first_text = first->kinds.empty() ? text : first->text;
  if (ascii || !unicode::has_combining_marks(first_text))
    return with_text(std::move(*first), text, copy_unchanged);
  auto second = run_pass(unicode::strip_combining_marks(first_text), false, gated);
  if (!second) return unscannable();
  if (second->kinds.empty()) return with_text(std::move(*first), text, copy_unchanged);
  for (std::string_view kind : second->kinds) add_kind(first->kinds, kind);
  return Redaction{std::move(second->text), std::move(first->kinds)};
}

} // namespace

const std::vector<RedactionRule>& build_redaction_rules() {
  return compiled_rules().rules;
}

Redaction apply_redaction_rules(std::string_view text) {
  const bool ascii = unicode::is_ascii(text);
  if (!ascii && !unicode::is_valid_utf8(text)) return unscannable();
  auto pass = run_pass(text, ascii, true);
  return pass ? with_text(std::move(*pass), text, true) : unscannable();
}

Redaction redact_text(std::string_view text) {
  return redact(text, true, true);
}

Redaction redact_text_changes(std::string_view text) {
  return redact(text, true, false);
}

namespace internal {
Redaction redact_text_ungated(std::string_view text) {
  return redact(text, false, true);
}
} // namespace internal

} // namespace lm::pty_core
