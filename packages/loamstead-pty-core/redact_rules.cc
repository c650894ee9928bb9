#include "loamstead-pty-core/internal/redact_rules.h"

#include "loamstead-pty-core/internal/redact_rule_check.h"
#include "loamstead-pty-core/redact.h"

namespace lm::pty_core {
namespace internal {
namespace {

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

#define LM_SECRET_NEEDLES                                                                          \
  { "secret", "token", "api", "passw", "passphrase", "credential" }

constexpr std::array kRuleDefs = {
    RuleDef{"PRIVATE-KEY", LM_KEY_BEGIN ".*?" LM_KEY_END, std::nullopt, {"-----BEGIN "}},
    RuleDef{"PRIVATE-KEY", LM_KEY_BEGIN, std::nullopt, {"-----BEGIN "}},
    RuleDef{
        "PUTTY-KEY", R"(PuTTY-User-Key-File-\d+:\s*\S+)", std::nullopt, {"PuTTY-User-Key-File-"}},
    RuleDef{"STRIPE-WHSEC", LM_BW "whsec_[A-Za-z0-9]{16,}" LM_AW, std::nullopt, {"whsec_"}},
    RuleDef{"STRIPE-KEY",
            LM_BW "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}" LM_AW,
            std::nullopt,
            {"_live_", "_test_"},
            false,
            2},
    RuleDef{"STRIPE-PK",
            LM_BW "pk_(?:live|test)_[A-Za-z0-9]{16,}" LM_AW,
            std::nullopt,
            {"_live_", "_test_"},
            false,
            2},
    RuleDef{"GH-TOKEN",
            LM_BW "gh[pousr]_[A-Za-z0-9]{20,}" LM_AW,
            std::nullopt,
            {"ghp_", "gho_", "ghu_", "ghs_", "ghr_"}},
    RuleDef{"GH-TOKEN", LM_BW "github_pat_[A-Za-z0-9_]{20,}" LM_AW, std::nullopt, {"github_pat_"}},
    RuleDef{"GITLAB-TOKEN", LM_BW R"(glpat-[A-Za-z0-9_\-]{20,})" LM_B, std::nullopt, {"glpat-"}},
    RuleDef{"AWS-KEY", LM_BW "(?:AKIA|ASIA)[0-9A-Z]{16}" LM_AW, std::nullopt, {"AKIA", "ASIA"}},
    RuleDef{"AWS-SECRET",
            R"((?i)(aws_secret_access_key)\s*[:=]\s*["']?[A-Za-z0-9/+=]{30,}["']?)",
            "$1=[REDACTED-AWS-SECRET]",
            {"aws_secret_access_key"},
            true},
    RuleDef{"SLACK-TOKEN", LM_BW R"(xox[baprs]-[A-Za-z0-9\-]{10,})" LM_B, std::nullopt, {"xox"}},
    RuleDef{"SLACK-TOKEN", LM_BW R"(xapp-[A-Za-z0-9\-]{10,})" LM_B, std::nullopt, {"xapp-"}},
    RuleDef{"GOOGLE-API", LM_BW R"(AIza[A-Za-z0-9_\-]{35})" LM_B, std::nullopt, {"AIza"}},
    RuleDef{"GOOGLE-OAUTH", LM_BW R"(ya29\.[A-Za-z0-9_\-]{20,})" LM_B, std::nullopt, {"ya29."}},
    RuleDef{
        "BEARER", R"(Bearer\s+[A-Za-z0-9_.\-+/=]{16,})", "Bearer [REDACTED-BEARER]", {"Bearer"}},
    RuleDef{"API-KEY",
            LM_BW R"(sk-(?:proj-|ant-|live-|test-)?[A-Za-z0-9_\-]{20,})" LM_B,
            std::nullopt,
            {"sk-"}},
    RuleDef{"JWT",
            LM_BW R"(eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})" LM_B,
            std::nullopt,
            {"eyJ"}},
    // The tools print JSON: a quoted member name holding a secret word, with a string value. The
    // value alone is replaced, so the line stays valid JSON.
    // The lookaheads only reject early: the name is the whole run of name characters after the
    // quote, so checking "followed by a string value" first and "holds a secret word" second
    // matches exactly what the plain form would.
    RuleDef{"ENV-SECRET",
            R"re((?i)("(?=[A-Za-z0-9_\-]*+"\s*:\s*")(?=[A-Za-z0-9_\-]*?)re" LM_SECRET_WORDS
            R"re()[A-Za-z0-9_\-]*+"\s*:\s*)"(?:[^"\\\[]|\\.)(?:[^"\\]|\\.)*")re",
            R"re($1"[REDACTED-ENV]")re", LM_SECRET_NEEDLES, true, 1, LeadRun::kName,
            AfterName::kMember},
    RuleDef{"NPMRC",
            R"((_authToken|_password)\s*=\s*\S+)",
            "$1=[REDACTED-NPMRC]",
            {"_authToken", "_password"}},
    // A secret setting: a name holding a secret word, ":" or "=", and its value up to the next
    // white space. The lookahead only rejects early (a name is followed by ":" or "=").
    RuleDef{"ENV-SECRET",
            "(?i)" LM_BW R"((?=[A-Za-z0-9_\-]*+\s*[:=])([A-Za-z0-9_]*)" LM_SECRET_WORDS
            R"([A-Za-z0-9_]*)\s*[:=]\s*[^\s\[]\S*)",
            "$1=[REDACTED-ENV]", LM_SECRET_NEEDLES, true, 0, LeadRun::kName, AfterName::kSetting},
    RuleDef{"PASSWORD",
            R"((?i)(--?password[ =])\s*[^\s\[]\S*)",
            "$1[REDACTED-PASSWORD]",
            {"-password"},
            true,
            1},
    RuleDef{"DSN-CRED",
            LM_BW R"(([a-z][a-z0-9+.\-]*://[^\s:@/]+):([^\s@/]+)@)",
            "$1:[REDACTED-DSN-PW]@",
            {"://"},
            false,
            0,
            LeadRun::kScheme},
    // Setting names joined with hyphens as well as underscores (HTTP headers such as X-API-KEY,
    // keys such as openai-api-key); a name starts with a word character, so leading option dashes
    // stay. It runs after every other rule and only on what they left, so it can only take more:
    // a value the rules above already caught ("x-token-id: password: hunter2") is redacted there
    // first. The name is the whole run of name characters at a word start (the boundary sees to
    // that), so the early-rejecting lookaheads ("followed by : or =" first) match exactly what the
    // plain form would.
    RuleDef{"ENV-SECRET",
            "(?i)" LM_BW "(?=" LM_SETTING_NAME R"(\s*[:=])(?=[A-Za-z0-9_\-]*?)" LM_SECRET_WORDS
            ")(" LM_SETTING_NAME R"()\s*[:=]\s*[^\s\[]\S*)",
            "$1=[REDACTED-ENV]", LM_SECRET_NEEDLES, true, 0, LeadRun::kName, AfterName::kSetting},
};

// What the needle index takes, held where the table is compiled: a rule more than it keeps apart,
// or a needle it cannot find (one byte, an upper-case letter in a caseless rule, none at all),
// fails the build here instead of the first redaction.
static_assert(kRuleDefs.size() <= kMaxGatedRules, "more rules than the needle index keeps apart");
static_assert(first_needle_fault(kRuleDefs) == kRuleDefs.size(),
              "a rule's needles are at fault: needle_fault() says which and why");

constexpr std::string_view kSsnSource = LM_BW R"((\d{3})-(\d{2})-(\d{4}))" LM_AW;
constexpr std::string_view kPanSource = LM_BW R"(\d(?:[ \-]?\d){12,18})" LM_AW;

} // namespace

std::span<const RuleDef> redaction_rule_defs() {
  return kRuleDefs;
}

} // namespace internal

std::string_view ssn_pattern_source() {
  return internal::kSsnSource;
}
std::string_view pan_pattern_source() {
  return internal::kPanSource;
}

} // namespace lm::pty_core
