#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loamstead-pty-core/internal/redact_ungated.h"
#include "loamstead-pty-core/redact.h"
#include "tests/support/test_support.h"

namespace lm::pty_core {
namespace {

// "text|KIND,KIND" (kinds in order).
std::string dump(const Redaction& r) {
  std::string out = r.text + "|";
  for (std::size_t i = 0; i < r.kinds.size(); ++i) {
    if (i > 0) out += ",";
    out += r.kinds[i];
  }
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string kGhClassic = "ghp_" + repeat("aB3d", 9); // 36 characters after the prefix
const std::string kGhFine = "github_pat_11ABCDEFG0" + repeat("x_Y9", 15);
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";

TEST(Redact, RuleTable) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want; // dump()
  };
  const Case kCases[] = {
      {"nothing_sensitive", "compiled 12 files in 3.2s", "compiled 12 files in 3.2s|"},
      {"bearer_15_is_kept", "Authorization: Bearer abcdefghijklmno",
       "Authorization: Bearer abcdefghijklmno|"},
      {"bearer_16", "Authorization: Bearer abcdefghijklmnop x",
       "Authorization: Bearer [REDACTED-BEARER] x|BEARER"},
      {"bearer_holding_jwt", "Authorization: Bearer " + kJwt,
       "Authorization: Bearer [REDACTED-BEARER]|BEARER"},
      {"jwt_alone", "token " + kJwt + " end", "token [REDACTED-JWT] end|JWT"},
      {"pem_block_one_line",
       "key: -----BEGIN RSA PRIVATE KEY-----MIIEowIBAAKCAQEAx4/Zq-----END RSA PRIVATE KEY----- "
       "done",
       "key: [REDACTED-PRIVATE-KEY] done|PRIVATE-KEY"},
      {"pem_mixed_words", "-----BEGIN OPENSSH PRIVATE KEY-----b3Blbn-----END PRIVATE KEY-----",
       "[REDACTED-PRIVATE-KEY]|PRIVATE-KEY"},
      {"pem_begin_alone", "-----BEGIN EC PRIVATE KEY----- MHcCAQEEIB",
       "[REDACTED-PRIVATE-KEY] MHcCAQEEIB|PRIVATE-KEY"},
      {"pgp_armour_block",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----lQOYBF-----END PGP PRIVATE KEY BLOCK-----",
       "[REDACTED-PRIVATE-KEY]|PRIVATE-KEY"},
      {"pgp_armour_begin_alone", "-----BEGIN PGP PRIVATE KEY BLOCK-----",
       "[REDACTED-PRIVATE-KEY]|PRIVATE-KEY"},
      {"public_key_is_kept", "-----BEGIN PUBLIC KEY-----MFkwEw-----END PUBLIC KEY-----",
       "-----BEGIN PUBLIC KEY-----MFkwEw-----END PUBLIC KEY-----|"},
      {"putty_header", "PuTTY-User-Key-File-3: ssh-ed25519 rest",
       "[REDACTED-PUTTY-KEY] rest|PUTTY-KEY"},
      {"aws_secret_setting", "AWS_Secret_Access_Key = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'",
       "AWS_Secret_Access_Key=[REDACTED-AWS-SECRET]|AWS-SECRET"},
      {"env_colon_becomes_equals", "DB_PASSWORD: hunter2 next",
       "DB_PASSWORD=[REDACTED-ENV] next|ENV-SECRET"},
      {"env_any_case", "export github_Token=abc123",
       "export github_Token=[REDACTED-ENV]|ENV-SECRET"},
      {"env_swallows_to_white_space", R"({"cmd":"login --password=s3cret"} tail)",
       R"({"cmd":"login --password=[REDACTED-ENV] tail|ENV-SECRET)"},
      {"password_option_space", "mysql --password hunter2 -h db",
       "mysql --password [REDACTED-PASSWORD] -h db|PASSWORD"},
      {"npmrc", "//registry.npmjs.org/:_authToken=npm_abcdef123",
       "//registry.npmjs.org/:_authToken=[REDACTED-NPMRC]|NPMRC"},
      {"dsn_password_only", "postgres://admin:s3cr3t@db.example.com:5432/app",
       "postgres://admin:[REDACTED-DSN-PW]@db.example.com:5432/app|DSN-CRED"},
      {"two_github_tokens_one_kind", kGhClassic + " and " + kGhFine,
       "[REDACTED-GH-TOKEN] and [REDACTED-GH-TOKEN]|GH-TOKEN"},
      {"token_glued_to_word_is_kept", "x" + kGhClassic, "x" + kGhClassic + "|"},
      {"gitlab_trailing_hyphens", "glpat-abcdefghij0123456789-- ok",
       "[REDACTED-GITLAB-TOKEN]-- ok|GITLAB-TOKEN"},
      {"aws_key_exactly_16", "AKIAIOSFODNN7EXAMPLE", "[REDACTED-AWS-KEY]|AWS-KEY"},
      {"aws_key_17_is_kept", "AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX|"},
      {"env_option_keeps_dashes", "login --password=s3cret",
       "login --password=[REDACTED-ENV]|ENV-SECRET"},
      {"hyphen_name_without_secret_word", "cache-key=abc123", "cache-key=abc123|"},
      {"hyphen_name_without_value", "api-key-rotation is on", "api-key-rotation is on|"},
      {"caseless_folding_beyond_ascii", "\u017fecret=abc", "\u017fecret=[REDACTED-ENV]|ENV-SECRET"},
      {"kinds_in_table_order", "password=x " + kGhClassic,
       "password=[REDACTED-ENV] [REDACTED-GH-TOKEN]|GH-TOKEN,ENV-SECRET"},
      // A quoted JSON member name holding a secret word: the value goes, the JSON stays valid.
      {"json_member_password", R"({"password": "hunter2", "user": "bob"})",
       R"({"password": "[REDACTED-ENV]", "user": "bob"}|ENV-SECRET)"},
      {"json_member_escaped_quote", R"({"api_key":"ab\"cd","n":1})",
       R"({"api_key":"[REDACTED-ENV]","n":1}|ENV-SECRET)"},
      {"json_member_client_secret", R"({"Client-Secret" : "zzz"})",
       R"({"Client-Secret" : "[REDACTED-ENV]"}|ENV-SECRET)"},
      {"json_member_number_is_kept", R"({"input_tokens":12,"output_tokens":40})",
       R"({"input_tokens":12,"output_tokens":40}|)"},
      {"json_member_value_already_redacted", R"({"api_key":"sk-proj-abcdefghijklmnopqrstuvwx"})",
       R"({"api_key":"[REDACTED-API-KEY]"}|API-KEY)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(redact_text(c.in)), c.want);
  }
}

// Setting names joined with hyphens (HTTP headers, command-line style keys): the whole name stays,
// the value goes, for every secret word and every way of writing the separator.
TEST(Redact, SecretSettingNamesWithHyphens) {
  struct Case {
    std::string_view in;
    std::string_view want; // dump()
  };
  const Case kCases[] = {
      {"api-key=abc123", "api-key=[REDACTED-ENV]|ENV-SECRET"},
      {"X-API-KEY: abc123", "X-API-KEY=[REDACTED-ENV]|ENV-SECRET"},
      {"curl -H 'X-Api-Key:abc123' https://x",
       "curl -H 'X-Api-Key=[REDACTED-ENV] https://x|ENV-SECRET"},
      {"openai-api-key = foo", "openai-api-key=[REDACTED-ENV]|ENV-SECRET"},
      {"OPENAI_API-KEY=foo bar", "OPENAI_API-KEY=[REDACTED-ENV] bar|ENV-SECRET"},
      {"client-secret-value: s3cr3t", "client-secret-value=[REDACTED-ENV]|ENV-SECRET"},
      {"x-auth-token-value=abc", "x-auth-token-value=[REDACTED-ENV]|ENV-SECRET"},
      {"db-password-new=hunter2", "db-password-new=[REDACTED-ENV]|ENV-SECRET"},
      {"smtp-passwd-old: hunter2", "smtp-passwd-old=[REDACTED-ENV]|ENV-SECRET"},
      {"gpg-passphrase-v2 = correct horse", "gpg-passphrase-v2=[REDACTED-ENV] horse|ENV-SECRET"},
      {"azure-credential-id=abc", "azure-credential-id=[REDACTED-ENV]|ENV-SECRET"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dump(redact_text(c.in)), c.want);
  }
}

// The hyphenated-name form only ever takes more than the plain rules: a value that is itself a
// secret setting or a password option is caught by its own rule first, then the whole value goes.
TEST(Redact, HyphenatedNamesNeverLeaveWhatThePlainRulesCatch) {
  struct Case {
    std::string_view in;
    std::string_view secret;
    std::string_view want; // dump()
  };
  const Case kCases[] = {
      {"x-token-id: password: hunter2", "hunter2", "x-token-id=[REDACTED-ENV]|ENV-SECRET"},
      {"db-password-file: --password hunter2", "hunter2",
       "db-password-file=[REDACTED-ENV] [REDACTED-PASSWORD]|PASSWORD,ENV-SECRET"},
      {"my-secret-name: API_KEY: abc123def", "abc123def",
       "my-secret-name=[REDACTED-ENV]|ENV-SECRET"},
      {"x-auth-token: postgres://admin:s3cr3t@db/app", "s3cr3t",
       "x-auth-token=[REDACTED-ENV]|ENV-SECRET"},
      {"x-api-key: TOKEN=abc123 and more", "abc123",
       "x-api-key=[REDACTED-ENV] and more|ENV-SECRET"},
      {"db-password-file=--password=hunter2", "hunter2",
       "db-password-file=[REDACTED-ENV]|ENV-SECRET"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Redaction r = redact_text(c.in);
    EXPECT_EQ(r.text.find(c.secret), std::string::npos);
    EXPECT_EQ(dump(r), c.want);
  }
}

TEST(Redact, RedactingTwiceChangesNothing) {
  for (std::string_view in :
       {"postgres://admin:s3cr3t@db/app", "a _authToken=xyz b", "Bearer abcdefghijklmnopqrst",
        "mysql --password hunter2", R"({"secret":"x"})"}) {
    SCOPED_TRACE(in);
    Redaction once = redact_text(in);
    ASSERT_FALSE(once.kinds.empty());
    EXPECT_EQ(dump(redact_text(once.text)), once.text + "|");
  }
}

TEST(Redact, SocialSecurityNumbers) {
  struct Case {
    std::string_view in;
    bool redacted;
  };
  const Case kCases[] = {
      {"123-45-6789", true},   {"899-12-3456", true},  {"000-12-3456", false},
      {"666-12-3456", false},  {"900-12-3456", false}, {"999-12-3456", false},
      {"123-00-4567", false},  {"123-45-0000", false}, {"1234-56-7890", false},
      {"123-45-67890", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string in = "ssn " + std::string(c.in) + ".";
    EXPECT_EQ(dump(redact_text(in)), c.redacted ? "ssn [REDACTED-SSN].|SSN" : in + "|");
  }
  // Digits of another script are read by their value rather than left alone.
  EXPECT_EQ(dump(redact_text("\u0661\u0662\u0663-45-6789")), "[REDACTED-SSN]|SSN");
}

TEST(Redact, CardNumbers) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"card 4111-1111-1111-1111 ok", "card [REDACTED-PAN] ok|PAN"},
      {"card 4111 1111 1111 1111 ok", "card [REDACTED-PAN] ok|PAN"},
      {"card 4111111111111111", "card [REDACTED-PAN]|PAN"},
      {"amex 378282246310005", "amex [REDACTED-PAN]|PAN"},
      {"card 4111 1111 1111 1112 ok", "card 4111 1111 1111 1112 ok|"},
      {"card 4111  1111 1111 1111 ok", "card 4111  1111 1111 1111 ok|"},
      {"run 41111111111111111111", "run 41111111111111111111|"},
      {"ssn then pan 123-45-6789 4111111111111111",
       "ssn then pan [REDACTED-SSN] [REDACTED-PAN]|SSN,PAN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dump(redact_text(c.in)), c.want);
  }
  EXPECT_EQ(card_digits("4111-1111 x1"), "411111111");
  EXPECT_TRUE(passes_luhn("79927398713"));
  EXPECT_FALSE(passes_luhn("79927398710"));
  EXPECT_FALSE(passes_luhn(""));
}

TEST(Redact, CombiningMarkRetry) {
  const std::string hidden = "ghp_" + repeat("aB3d", 3) + "\u0301" + repeat("aB3d", 6);
  // The first pass misses a token split by a mark; the retry catches it and every mark goes.
  EXPECT_EQ(dump(redact_text("cafe\u0301 " + hidden)), "cafe [REDACTED-GH-TOKEN]|GH-TOKEN");
  // A mark glued to the end of a token is part of the word: no boundary, no early cut.
  EXPECT_EQ(dump(redact_text(kGhClassic + "\u0301")), "[REDACTED-GH-TOKEN]|GH-TOKEN");
  // A hit elsewhere does not stop the retry, and both kinds are kept.
  EXPECT_EQ(dump(redact_text("Authorization: Bearer abcdefghijklmnopqrst " + hidden)),
            "Authorization: Bearer [REDACTED-BEARER] [REDACTED-GH-TOKEN]|BEARER,GH-TOKEN");
  // Marks without a hidden token are kept, and so are the first pass's results.
  EXPECT_EQ(dump(redact_text("cafe\u0301 password=x")),
            "cafe\u0301 password=[REDACTED-ENV]|ENV-SECRET");
  EXPECT_EQ(strip_combining_marks("a\u0301b\u20dd\u0903c"), "abc");
  EXPECT_TRUE(has_combining_marks("x\u0301"));
  EXPECT_FALSE(has_combining_marks("caf\u00e9"));
}

TEST(Redact, EngineFailuresFailClosed) {
  // Invalid UTF-8 cannot be scanned; the raw text never comes back.
  for (std::string_view bad : {"ghp_x \xff", "\xc0\xafpassword=1", "ok\xed\xa0\x80"}) {
    EXPECT_EQ(dump(redact_text(bad)), "[REDACTED-UNSCANNABLE]|UNSCANNABLE");
    EXPECT_EQ(dump(apply_redaction_rules(bad)), "[REDACTED-UNSCANNABLE]|UNSCANNABLE");
    EXPECT_EQ(dump(redact_text_changes(bad)), "[REDACTED-UNSCANNABLE]|UNSCANNABLE");
  }
  // A key block whose end never comes makes the block rule search further than the match limit
  // allows: the whole line goes, not only the begin boundary.
  std::string runaway = "-----BEGIN PRIVATE KEY-----" + std::string(6 << 20, 'a');
  EXPECT_EQ(dump(redact_text(runaway)), "[REDACTED-UNSCANNABLE]|UNSCANNABLE");
  EXPECT_EQ(dump(redact_text_changes(runaway)), "[REDACTED-UNSCANNABLE]|UNSCANNABLE");
  // The same length of ordinary text is scanned normally.
  std::string ordinary = repeat("lorem ipsum dolor 12 sit amet; ", 200'000);
  EXPECT_EQ(redact_text(ordinary).text, ordinary);
}

TEST(Redact, RuleTableIsSharedAcrossThreads) {
  const std::vector<RedactionRule>& rules = build_redaction_rules();
  EXPECT_EQ(&rules, &build_redaction_rules());
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = dump(redact_text("k " + kGhClassic + " 4111111111111111")); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "k [REDACTED-GH-TOKEN] [REDACTED-PAN]|GH-TOKEN,PAN");
}

// Lines of the corpus: "SECRET<TAB>LINE", where {} in LINE stands for SECRET.
std::vector<std::pair<std::string, std::string>> secret_corpus() {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(test::fixture("pty-core/secrets.tsv"));
  std::string row;
  while (std::getline(in, row)) {
    if (row.empty() || row[0] == '#') continue;
    auto tab = row.find('\t');
    std::string secret = row.substr(0, tab);
    std::string line = row.substr(tab + 1);
    auto at = line.find("{}");
    line.replace(at, 2, secret);
    out.emplace_back(secret, line);
  }
  return out;
}

TEST(Redact, EverySecretOfTheCorpusIsRedacted) {
  auto corpus = secret_corpus();
  ASSERT_GT(corpus.size(), 40u);
  for (const auto& [secret, line] : corpus) {
    SCOPED_TRACE(line);
    Redaction r = redact_text(line);
    EXPECT_FALSE(r.kinds.empty());
    EXPECT_EQ(r.text.find(secret), std::string::npos) << r.text;
  }
}

TEST(Redact, OrdinaryToolOutputPassesUnchanged) {
  std::istringstream in(test::fixture("pty-core/ordinary.txt"));
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    SCOPED_TRACE(line);
    EXPECT_EQ(dump(redact_text(line)), line + "|");
  }
  EXPECT_GT(lines, 40u);
}

// The engine skips rules whose needles are missing, starts each search near the first needle and
// skips the number passes where no number can be: none of it may change a result. Every line of
// both fixtures and many random mixes of secrets, needles, separators, digits and text beyond
// ASCII (folded letters, marks, other scripts' digits) must redact exactly as the plain search of
// every pattern over the whole text does.
TEST(Redact, ShortcutsAgreeWithThePlainSearch) {
  std::vector<std::string> lines;
  for (const auto& [secret, line] : secret_corpus()) lines.push_back(line);
  std::istringstream ordinary(test::fixture("pty-core/ordinary.txt"));
  for (std::string line; std::getline(ordinary, line);) lines.push_back(line);

  // clang-format off
  const std::vector<std::string> pieces = {
      kGhClassic, kGhFine, kJwt, "ghp_", "gho_x", "github_pat_", "glpat-abcdefghij0123456789--",
      "glpat-", "xoxb-1234567890-abc", "xox", "xapp-1-A0B1C2D3E4", "AIza" + repeat("Sy0_", 9),
      "ya29.a0AfH6SMB" + repeat("x", 14), "sk-proj-" + repeat("Ab3_", 6), "sk-", "sk_live_",
      "rk_test_" + repeat("a1", 8), "pk_live_" + repeat("Z9", 9), "_live_", "_test_",
      "whsec_" + repeat("w3", 8), "AKIAIOSFODNN7EXAMPLE", "ASIA", "aws_secret_access_key",
      "AWS_SECRET_ACCESS_KEY = '" + repeat("wJalr/+=", 5) + "'", "Bearer ", "Bearer",
      "-----BEGIN RSA PRIVATE KEY-----", "-----END RSA PRIVATE KEY-----",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----", "-----BEGIN ", "PuTTY-User-Key-File-2: ",
      "_authToken=", "_password = ", "--password ", "-password=", "--PassWord=", "password=",
      "Password: ", "api-key:", "X-Api-Key: ", "apikey", "api_key", "API-KEY", "client_secret",
      "SECRET", "token", "TOKEN", "_tokens", "passphrase", "passwd", "credential",
      "secret\t= ", "Token\r: ", R"("api_key")" "\t:\v\"", " \t", "\f",
      R"("secret": "x")", R"("api_key":")", R"("input_tokens":12)", R"(": ")", R"(\")",
      "postgres://u:p@h", "redis://:pw@cache", "https://", "://", "git+ssh://", "123-45-6789",
      "000-12-3456", "4111 1111 1111 1111", "4111-1111-1111-1111", "378282246310005",
      "1234567890123", "4222222222222", "4222 2222-22222", "12-34", "2024-03-04T10:12:45.123Z", "b96184ed-c4c6-490c-a3ba-0186bd5022f2",
      "\u0661\u0662\u0663", "\u0661\u0662\u0663-45-6789", "\u0664\u0661\u0661\u0661",
      "\u017f", "\u212a", "\u017fecret=", "to\u212aen: ", "pa\u017f\u017fword", "\u00e9",
      "\u0301", "\u200d", "\u03a9", "\u65e5\u672c", "\u0130", "\u0131", "caf\u00e9",
      " ", " ", " ", "=", ":", "\"", "'", "-", "--", "_", "\t", ",", "{", "}", "[", "]",
      "\\", "/", "@", ".", "x", "ab", "Q7", "42", "0", "9", "ok",
  };
  // clang-format on
  std::mt19937 rng(7);
  for (int n = 0; n < 20'000; ++n) {
    std::string line;
    const std::size_t count = 1 + rng() % 12;
    for (std::size_t k = 0; k < count; ++k) line += pieces[rng() % pieces.size()];
    lines.push_back(std::move(line));
  }
  // A number shape, a needle and a secret at every place of the sixteen-byte blocks the
  // shortcuts read, and of the overlapping last block.
  for (std::string_view inner : {"123-45-6789", "4111 1111 1111 1111", "\u0661\u0662\u0663-45-6789",
                                 "ghp_", "pass", kGhClassic.c_str()}) {
    for (std::size_t before = 0; before <= 20; ++before) {
      for (std::size_t after = 0; after <= 20; after += 3)
        lines.push_back(std::string(before, 'x') + std::string(inner) + std::string(after, ' '));
    }
  }
  std::size_t changed = 0;
  for (const std::string& line : lines) {
    const Redaction plain = internal::redact_text_ungated(line);
    const std::string want = dump(plain);
    ASSERT_EQ(dump(redact_text(line)), want) << line;
    // Without a change the text is left out, else it is the same.
    ASSERT_EQ(dump(redact_text_changes(line)), plain.kinds.empty() ? "|" : want) << line;
    changed += want != line + "|";
  }
  // The mix must exercise the rules, not only pass text through.
  EXPECT_GT(changed, lines.size() / 4);
}

} // namespace
} // namespace lm::pty_core
