#include "loamstead-pty-core/redact.h"

#include <unicode/uchar.h>

#include <array>
#include <memory>

#include "base/unicode.h"
#include "loamstead-pty-core/internal/pattern.h"

namespace lm::pty {
namespace {

using internal::FindResult;
using internal::MatchSpans;
using internal::Pattern;

// A word character as the boundary rules understand it (Unicode: letters, marks, decimal digits,
// connector punctuation, joiners). PCRE2's own \b leaves marks out of \w, which would let a mark
// inside a token end the token early; the boundary is therefore spelt out over this class.
#define LM_WORD R"([\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control}])"
// A boundary in front of a word character.
#define LM_BW "(?<!" LM_WORD ")"
// A boundary after a word character.
#define LM_AW "(?!" LM_WORD ")"
// A boundary where the character before may or may not be a word character.
#define LM_B "(?:(?<=" LM_WORD ")(?!" LM_WORD ")|(?<!" LM_WORD ")(?=" LM_WORD "))"

// RFC 7468 private-key labels, plus the OpenPGP armour form ("... PRIVATE KEY BLOCK-----").
#define LM_KEY_LABEL "(?:(?:RSA|EC|DSA|OPENSSH|ENCRYPTED|PGP) )?PRIVATE KEY(?: BLOCK)?"
#define LM_KEY_BEGIN "-----BEGIN " LM_KEY_LABEL "-----"
#define LM_KEY_END "-----END " LM_KEY_LABEL "-----"
// A setting name: a word character, then word characters and hyphens (possessive: the whole run).
#define LM_SETTING_NAME R"([A-Za-z0-9_][A-Za-z0-9_\-]*+)"
#define LM_SECRET_WORDS "(?:SECRET|TOKEN|API[_-]?KEY|PASSWORD|PASSWD|PASSPHRASE|CREDENTIAL)"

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

#define LM_SECRET_NEEDLES {"secret", "token", "api", "passw", "passphrase", "credential"}

constexpr std::array kRuleDefs = {
    RuleDef{"PRIVATE-KEY", LM_KEY_BEGIN ".*?" LM_KEY_END, std::nullopt, {"-----BEGIN "}},
    RuleDef{"PRIVATE-KEY", LM_KEY_BEGIN, std::nullopt, {"-----BEGIN "}},
    RuleDef{"PUTTY-KEY", R"(PuTTY-User-Key-File-\d+:\s*\S+)", std::nullopt, {"PuTTY-User-Key-File-"}},
    RuleDef{"STRIPE-WHSEC", LM_BW "whsec_[A-Za-z0-9]{16,}" LM_AW, std::nullopt, {"whsec_"}},
    RuleDef{"STRIPE-KEY", LM_BW "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}" LM_AW, std::nullopt, {"_live_", "_test_"}},
    RuleDef{"STRIPE-PK", LM_BW "pk_(?:live|test)_[A-Za-z0-9]{16,}" LM_AW, std::nullopt, {"_live_", "_test_"}},
    RuleDef{"GH-TOKEN", LM_BW "gh[pousr]_[A-Za-z0-9]{20,}" LM_AW, std::nullopt, {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
    RuleDef{"GH-TOKEN", LM_BW "github_pat_[A-Za-z0-9_]{20,}" LM_AW, std::nullopt, {"github_pat_"}},
    RuleDef{"GITLAB-TOKEN", LM_BW R"(glpat-[A-Za-z0-9_\-]{20,})" LM_B, std::nullopt, {"glpat-"}},
    RuleDef{"AWS-KEY", LM_BW "(?:AKIA|ASIA)[0-9A-Z]{16}" LM_AW, std::nullopt, {"AKIA", "ASIA"}},
    RuleDef{"AWS-SECRET", R"((?i)(aws_secret_access_key)\s*[:=]\s*["']?[A-Za-z0-9/+=]{30,}["']?)",
             "$1=[REDACTED-AWS-SECRET]", {"aws_secret_access_key"}, true},
    RuleDef{"SLACK-TOKEN", LM_BW R"(xox[baprs]-[A-Za-z0-9\-]{10,})" LM_B, std::nullopt, {"xox"}},
    RuleDef{"SLACK-TOKEN", LM_BW R"(xapp-[A-Za-z0-9\-]{10,})" LM_B, std::nullopt, {"xapp-"}},
    RuleDef{"GOOGLE-API", LM_BW R"(AIza[A-Za-z0-9_\-]{35})" LM_B, std::nullopt, {"AIza"}},
    RuleDef{"GOOGLE-OAUTH", LM_BW R"(ya29\.[A-Za-z0-9_\-]{20,})" LM_B, std::nullopt, {"ya29."}},
    RuleDef{"BEARER", R"(Bearer\s+[A-Za-z0-9_.\-+/=]{16,})", "Bearer [REDACTED-BEARER]", {"Bearer"}},
    RuleDef{"API-KEY", LM_BW R"(sk-(?:proj-|ant-|live-|test-)?[A-Za-z0-9_\-]{20,})" LM_B, std::nullopt, {"sk-"}},
    RuleDef{"JWT", LM_BW R"(eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})" LM_B,
             std::nullopt, {"eyJ"}},
    // The tools print JSON: a quoted member name holding a secret word, with a string value. The
    // value alone is replaced, so the line stays valid JSON.
    // The lookaheads only reject early: the name is the whole run of name characters after the
    // quote, so checking "followed by a string value" first and "holds a secret word" second
    // matches exactly what the plain form would.
    RuleDef{"ENV-SECRET",
             R"re((?i)("(?=[A-Za-z0-9_\-]*+"\s*:\s*")(?=[A-Za-z0-9_\-]*?)re" LM_SECRET_WORDS
             R"re()[A-Za-z0-9_\-]*+"\s*:\s*)"(?:[^"\\\[]|\\.)(?:[^"\\]|\\.)*")re",
             R"re($1"[REDACTED-ENV]")re", LM_SECRET_NEEDLES, true},
    RuleDef{"NPMRC", R"((_authToken|_password)\s*=\s*\S+)", "$1=[REDACTED-NPMRC]", {"_authToken", "_password"}},
    // The setting name is the whole run of name characters at a word start (the boundary sees to
    // that), so the same early-rejecting lookaheads apply: "followed by : or =" first. Names may
    // be joined with hyphens as well as underscores (HTTP headers such as X-API-KEY, keys such
    // as openai-api-key); a name starts with a word character, so leading option dashes stay.
    RuleDef{"ENV-SECRET",
             "(?i)" LM_BW "(?=" LM_SETTING_NAME R"(\s*[:=])(?=[A-Za-z0-9_\-]*?)" LM_SECRET_WORDS
             ")(" LM_SETTING_NAME R"()\s*[:=]\s*[^\s\[]\S*)",
             "$1=[REDACTED-ENV]", LM_SECRET_NEEDLES, true},
    RuleDef{"PASSWORD", R"((?i)(--?password[ =])\s*[^\s\[]\S*)", "$1[REDACTED-PASSWORD]", {"-password"}, true},
    RuleDef{"DSN-CRED", LM_BW R"(([a-z][a-z0-9+.\-]*://[^\s:@/]+):([^\s@/]+)@)",
             "$1:[REDACTED-DSN-PW]@", {"://"}},
};

constexpr std::string_view kSsnSource = LM_BW R"((\d{3})-(\d{2})-(\d{4}))" LM_AW;
constexpr std::string_view kPanSource = LM_BW R"(\d(?:[ \-]?\d){12,18})" LM_AW;
constexpr std::string_view kSsnKind = "SSN";
constexpr std::string_view kPanKind = "PAN";
constexpr std::string_view kSsnMarker = "[REDACTED-SSN]";
constexpr std::string_view kPanMarker = "[REDACTED-PAN]";

struct CompiledRules {
  std::vector<std::unique_ptr<Pattern>> patterns;
  std::vector<RedactionRule> rules;
};

// The text as the needles see it: ASCII lower case, or nothing when the text is not ASCII.
struct NeedleView {
  explicit NeedleView(std::string_view text) { refresh(text); }
  void refresh(std::string_view text) {
    ascii = true;
    lower.assign(text);
    for (char& c : lower) {
      if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  bool may_match(const RuleDef& rule_def, std::string_view text) const {
    if (rule_def.caseless && !ascii) return true;
    std::string_view haystack = rule_def.caseless ? std::string_view(lower) : text;
    for (std::string_view needle : rule_def.needles) {
      if (!needle.empty() && haystack.find(needle) != std::string_view::npos) return true;
    }
    return false;
  }
  bool ascii = true;
  std::string lower;
};

const CompiledRules& compiled_rules() {
  // Function-local static: one thread builds, concurrent first callers wait. Never destroyed: job
  // threads are not joined and may still be redacting while the process exits.
  static const CompiledRules& table = *new CompiledRules([] {
    CompiledRules t;
    for (const RuleDef& rule_def : kRuleDefs) {
      t.patterns.push_back(std::make_unique<Pattern>(rule_def.source));
      t.rules.push_back(RedactionRule{rule_def.kind, rule_def.source, rule_def.replacement, t.patterns.back().get()});
    }
    return t;
  }());
  return table;
}

const Pattern& ssn_pattern() {
  static const Pattern& pattern = *new Pattern(kSsnSource);  // never destroyed, as above
  return pattern;
}

const Pattern& pan_pattern() {
  static const Pattern& pattern = *new Pattern(kPanSource);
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

bool is_valid_ssn(std::string_view text, const MatchSpans& m) {
  long area = digits_value(m[1].of(text));
  long group = digits_value(m[2].of(text));
  long serial = digits_value(m[3].of(text));
  if (area < 0 || group < 0 || serial < 0) return false;
  return area != 0 && area != 666 && area <= 899 && group != 0 && serial != 0;
}

// The number passes cannot find a candidate in ASCII text with too few digits; skipping them
// there changes nothing (digits of other scripts are never ASCII, so such text always runs).
struct DigitCensus {
  std::size_t ascii_digits = 0;
  bool non_ascii = false;
  bool hyphen = false;
  bool may_hold_ssn() const { return non_ascii || (ascii_digits >= 9 && hyphen); }
  bool may_hold_card() const { return non_ascii || ascii_digits >= 13; }
};

DigitCensus census(std::string_view text) {
  DigitCensus c;
  for (char ch : text) {
    c.ascii_digits += ch >= '0' && ch <= '9';
    c.non_ascii |= static_cast<unsigned char>(ch) >= 0x80;
    c.hyphen |= ch == '-';
  }
  return c;
}

void emit_rule(const RedactionRule& rule, std::string_view text, const MatchSpans& m, std::string& out) {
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
  std::string digits = card_digits(m[0].of(text));
  bool card = digits.size() >= 13 && digits.size() <= 19 && passes_luhn(digits);
  out.append(card ? kPanMarker : m[0].of(text));
}

// One pass over valid UTF-8; nullopt when the engine could not scan it.
std::optional<Redaction> run_pass(std::string_view input) {
  Redaction r{std::string(input), {}};
  const auto& rules = compiled_rules().rules;
  NeedleView needles(r.text);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const RedactionRule& rule = rules[i];
    if (!needles.may_match(kRuleDefs[i], r.text)) continue;
    auto changed = rewrite_matches(*rule.pattern, r.text, [&](std::string_view text, const MatchSpans& m,
                                                              std::string& out) { emit_rule(rule, text, m, out); });
    if (!changed) return std::nullopt;
    if (!*changed) continue;
    add_kind(r.kinds, rule.kind);
    needles.refresh(r.text);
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

Redaction unscannable() { return Redaction{std::string(kUnscannableMarker), {kUnscannableKind}}; }

}  // namespace

const std::vector<RedactionRule>& build_redaction_rules() { return compiled_rules().rules; }

std::string_view ssn_pattern_source() { return kSsnSource; }
std::string_view pan_pattern_source() { return kPanSource; }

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

bool has_combining_marks(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    auto cp = unicode::decode_utf8(text, pos);
    if (!cp) {
      ++pos;
      continue;
    }
    if (unicode::is_mark(*cp)) return true;
  }
  return false;
}

std::string strip_combining_marks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    auto cp = unicode::decode_utf8(text, pos);
    if (!cp) {
      pos = start + 1;
      out.append(text.substr(start, 1));
      continue;
    }
    if (!unicode::is_mark(*cp)) out.append(text.substr(start, pos - start));
  }
  return out;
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
  if (!has_combining_marks(first->text)) return std::move(*first);
  auto second = run_pass(strip_combining_marks(first->text));
  if (!second) return unscannable();
  if (second->kinds.empty()) return std::move(*first);
  for (std::string_view kind : second->kinds) add_kind(first->kinds, kind);
  return Redaction{std::move(second->text), std::move(first->kinds)};
}

}  // namespace lm::pty
