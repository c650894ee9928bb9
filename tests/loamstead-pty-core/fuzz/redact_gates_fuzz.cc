// Fuzzes the redaction engine's shortcuts (needle gates, searches started near the first needle,
// number-shape gates, the ASCII path): redact_text must give exactly what the plain search of
// every pattern over the whole text gives. Input bytes below 0x80 are text; the others pick a
// piece that the shortcuts look at (needles, secrets, separators, folded letters, marks, digits
// of other scripts), so most inputs are valid UTF-8 that comes near the rules.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "loamstead-pty-core/internal/redact_ungated.h"
#include "loamstead-pty-core/redact.h"

namespace {

// clang-format off
constexpr std::string_view kPieces[] = {
    "ghp_", "github_pat_", "glpat-", "xoxb-", "xapp-", "AIza", "ya29.", "sk-", "sk-proj-",
    "sk_live_", "rk_test_", "pk_live_", "_live_", "_test_", "whsec_", "AKIA", "ASIA",
    "aws_secret_access_key", "Bearer ", "-----BEGIN ", "-----BEGIN RSA PRIVATE KEY-----",
    "-----END PRIVATE KEY-----", "PuTTY-User-Key-File-", "_authToken", "_password", "--password",
    "-password", "password", "passw", "passphrase", "passwd", "secret", "SECRET", "token",
    "Token", "api", "API", "_key", "-key", "credential", "://", "postgres://", "eyJ",
    "abcdefghij0123456789", "ABCDEFGHIJKLMNOP", "0123456789", "4111111111111111",
    "4222222222222", "123-45-6789", "\"", "\": \"", "=", ":", " ", "\t", "-", "_", "[", "\\",
    "\u017f", "\u212a", "\u00e9", "\u0301", "\u20dd", "\u200d", "\u00a0", "\u2028", "\u0661",
    "\u0662\u0663\u0664", "\u0966", "\U0001d7ce", "\u03a9", "\u65e5", "\u0130", "\u0131",
    "\xff", // invalid UTF-8 now and then
};
// clang-format on

std::string build(const std::uint8_t* data, std::size_t size) {
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] < 0x80) {
      text.push_back(static_cast<char>(data[i]));
    } else {
      text.append(kPieces[(data[i] - 0x80) % std::size(kPieces)]);
    }
  }
  return text;
}

std::string dump(const lm::pty_core::Redaction& r) {
  std::string out = r.text;
  for (std::string_view kind : r.kinds) out.append("|").append(kind);
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string text = build(data, size);
  const std::string fast = dump(lm::pty_core::redact_text(text));
  const std::string plain = dump(lm::pty_core::internal::redact_text_ungated(text));
  if (fast != plain) {
    std::fprintf(stderr, "shortcut differs for [%s]:\n  fast:  %s\n  plain: %s\n", text.c_str(),
                 fast.c_str(), plain.c_str());
    std::abort();
  }
  return 0;
}
