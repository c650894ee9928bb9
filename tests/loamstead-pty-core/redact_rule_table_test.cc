// Every redaction rule against samples of its own: its pattern matches each, its needles occur in
// what it matches (else the gate would never let it run), and the engine redacts each sample as
// the plain search does. A new rule without samples fails here, by name.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loamstead-pty-core/internal/redact_rule_check.h"
#include "loamstead-pty-core/internal/redact_rules.h"
#include "loamstead-pty-core/internal/redact_ungated.h"
#include "loamstead-pty-core/redact.h"

namespace lm::pty_core::internal {
namespace {

const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

// One entry per rule, in the table's order.
const std::vector<RuleSamples>& samples() {
  static const std::vector<RuleSamples> kSamples = {
      {"PRIVATE-KEY", {"-----BEGIN RSA PRIVATE KEY-----MIIEow-----END RSA PRIVATE KEY-----"}},
      {"PRIVATE-KEY", {"-----BEGIN EC PRIVATE KEY----- MHcCAQEEIB"}},
      {"PUTTY-KEY", {"PuTTY-User-Key-File-3: ssh-ed25519"}},
      {"STRIPE-WHSEC", {"whsec_abcdefghijklmnop1234"}},
      {"STRIPE-KEY", {"sk_live_abcdefghijklmnop1234", "rk_test_abcdefghijklmnop1234"}},
      {"STRIPE-PK", {"pk_live_abcdefghijklmnop1234", "pk_test_abcdefghijklmnop1234"}},
      {"GH-TOKEN",
       {"ghp_aB3daB3daB3daB3daB3daB3d", "gho_aB3daB3daB3daB3daB3daB3d",
        "ghu_aB3daB3daB3daB3daB3daB3d", "ghs_aB3daB3daB3daB3daB3daB3d",
        "ghr_aB3daB3daB3daB3daB3daB3d"}},
      {"GH-TOKEN", {"github_pat_11ABCDEFG0x_Y9x_Y9x_Y9x_Y9"}},
      {"GITLAB-TOKEN", {"glpat-abcdefghij0123456789"}},
      {"AWS-KEY", {"AKIAIOSFODNN7EXAMPLE", "ASIAIOSFODNN7EXAMPLE"}},
      {"AWS-SECRET", {"AWS_Secret_Access_Key = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'"}},
      {"SLACK-TOKEN", {"xoxb-1234567890-abcdefghij"}},
      {"SLACK-TOKEN", {"xapp-1-A0123456789-abcdef"}},
      {"GOOGLE-API", {"AIzaSyA1234567890abcdefghijklmnopqrstuv"}},
      {"GOOGLE-OAUTH", {"ya29.a0AfH6SMBabcdefghijklmnop"}},
      {"BEARER", {"Authorization: Bearer abcdefghijklmnop"}},
      {"API-KEY", {"sk-proj-abcdefghijklmnopqrstuvwx", "sk-ant-abcdefghijklmnopqrstuvwx"}},
      {"JWT", {kJwt}},
      {"ENV-SECRET",
       {R"({"client_secret": "zzz"})", R"({"Refresh-Token":"zzz"})", R"({"api_key":"zzz"})",
        R"({"password": "zzz"})", R"({"gpg_passphrase":"zzz"})", R"({"CREDENTIALS":"zzz"})"}},
      {"NPMRC", {"//registry.npmjs.org/:_authToken=npm_abcdef123", "_password=aGVsbG8="}},
      {"ENV-SECRET",
       {"DB_SECRET=abc", "export github_Token=abc123", "OPENAI_API_KEY: sk", "DB_PASSWORD: hunter2",
        "gpg-passphrase=abc", "AWS_CREDENTIAL = abc"}},
      {"PASSWORD", {"mysql --password hunter2 -h db"}},
      {"DSN-CRED", {"postgres://admin:s3cr3t@db.example.com:5432/app"}},
      {"ENV-SECRET",
       {"x-client-secret: abc", "x-token-id: abc123", "X-API-KEY: k1", "db-password-file=/run/p",
        "gpg-passphrase-x=abc", "aws-credential-name = abc"}},
  };
  return kSamples;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST(RedactRuleTable, EveryRuleRedactsItsOwnSamples) {
  const auto faults = check_rule_table(redaction_rule_defs(), samples());
  // A needle fault would stop the engine itself: the engine is run only on a sound table.
  ASSERT_TRUE(faults.empty()) << joined(faults);

  // Through the whole engine: each sample is redacted under its rule's kind, and the gated search
  // agrees with the plain one.
  const auto defs = redaction_rule_defs();
  for (std::size_t i = 0; i < defs.size() && i < samples().size(); ++i) {
    for (std::string_view sample : samples()[i].samples) {
      SCOPED_TRACE("rule " + std::to_string(i) + " (" + std::string(defs[i].kind) +
                   "): " + std::string(sample));
      const Redaction gated = redact_text(sample);
      const Redaction plain = redact_text_ungated(sample);
      EXPECT_EQ(gated.text, plain.text);
      EXPECT_EQ(gated.kinds, plain.kinds);
      EXPECT_NE(std::find(gated.kinds.begin(), gated.kinds.end(), defs[i].kind), gated.kinds.end());
    }
  }
}

// The check itself, on tables with one fault each: every fault is caught and named.
TEST(RedactRuleTable, FaultsAreNamedByRule) {
  constexpr std::string_view kKey = "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}";
  struct Case {
    std::string_view name;
    std::vector<RuleDef> table;
    std::vector<RuleSamples> samples;
    std::vector<std::string> want;
  };
  const RuleDef good{"STRIPE-KEY", kKey, std::nullopt, {"_live_", "_test_"}, false, 2};
  const RuleSamples good_samples{"STRIPE-KEY",
                                 {"sk_live_abcdefghijklmnop", "rk_test_abcdefghijklmnop"}};
  const Case kCases[] = {
      {"all well", {good}, {good_samples}, {}},
      {"a needle that is not in the match",
       {RuleDef{"STRIPE-KEY", kKey, std::nullopt, {"_livee_"}, false, 2}},
       {{"STRIPE-KEY", {"sk_live_abcdefghijklmnop"}}},
       {"rule 0 (STRIPE-KEY): none of its needles occurs in its match "
        "\"sk_live_abcdefghijklmnop\", "
        "so the rule is never run on it",
        "rule 0 (STRIPE-KEY): its needle \"_livee_\" occurs in none of its samples' matches"}},
      {"a one-byte needle",
       {good, RuleDef{"X", "x+", std::nullopt, {"x"}}},
       {good_samples, {"X", {"xx"}}},
       {"rule 1 (X): a needle of one byte (needles are found by their first two)"}},
      {"an upper-case caseless needle",
       {RuleDef{"PW", "(?i)password=\\S+", std::nullopt, {"Password"}, true}},
       {{"PW", {"password=x"}}},
       {"rule 0 (PW): an upper-case needle in a caseless rule"}},
      {"no needle",
       {RuleDef{"PW", "password=\\S+", std::nullopt, {}}},
       {{"PW", {"password=x"}}},
       {"rule 0 (PW): no needle"}},
      {"a sample it does not match",
       {good},
       {{"STRIPE-KEY", {"sk_live_short"}}},
       {"rule 0 (STRIPE-KEY): does not match its sample \"sk_live_short\"",
        "rule 0 (STRIPE-KEY): its needle \"_live_\" occurs in none of its samples' matches",
        "rule 0 (STRIPE-KEY): its needle \"_test_\" occurs in none of its samples' matches"}},
      {"a rule without samples", {good, good}, {good_samples}, {"rule 1 (STRIPE-KEY): no samples"}},
      {"samples out of order",
       {good},
       {{"AWS-KEY", {"AKIAIOSFODNN7EXAMPLE"}}},
       {"rule 0 (STRIPE-KEY): the samples in its place are for AWS-KEY"}},
      {"samples of no rule",
       {good},
       {good_samples, {"AWS-KEY", {"x"}}},
       {"samples for AWS-KEY beyond the last rule"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_rule_table(c.table, c.samples), c.want);
  }
  // The one-byte needle is also refused when a table is compiled.
  constexpr RuleDef kShort[] = {{"X", "x+", std::nullopt, {"x"}}};
  static_assert(first_needle_fault(kShort) == 0);
}

} // namespace
} // namespace lm::pty_core::internal
