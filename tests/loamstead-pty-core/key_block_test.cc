#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loamstead-pty-core/key_block.h"
#include "loamstead-pty-core/redact.h"

namespace lm::pty_core {
namespace {

using Lines = std::vector<std::string>;

// One stream as the runner handles it: each line through the stream's tracker, then redacted.
Lines redact_stream(const Lines& lines) {
  KeyBlockTracker keys;
  Lines out;
  for (const std::string& line : lines) {
    auto replaced = keys.filter(line);
    out.push_back(redact_text(replaced ? *replaced : line).text);
  }
  return out;
}

const std::string kPk = "[REDACTED-PRIVATE-KEY]";
const std::string kPutty = "[REDACTED-PUTTY-KEY]";

// Made-up key material in the shapes the tools print (64- and 70-column base64, short last lines).
const std::string kRsa1 = "MIIEowIBAAKCAQEAx4ZqT0lG5hk1yJ8mWq3vK1bq8p2TnR5f6yXo9JcLz7u3Qe4wY";
const std::string kRsa2 = "p9Vh8sK2mD3nB4vC5xZ6aL7kJ8hG9fD0sA1qW2eR3tY4uI5oP6lK7jH8gF9dS0aQ";
const std::string kRsaLast = "Tm90QVJlYWxLZXk=";
const std::string kSsh1 = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
const std::string kSsh2 = "QyNTUxOQAAACBmYWtlZmFrZWZha2VmYWtlZmFrZWZha2VmYWtlZmFrZWZha2UAAAA";
const std::string kPgp1 = "lQOYBGXkAbcBCADf9zXq2mN4bV5cX6zL7kJ8hG9fD0sA1qW2eR3tY4uI5oP6lK7j";
const std::string kPutty1 = "AAAAC3NzaC1lZDI1NTE5AAAAIGZha2VmYWtlZmFrZWZha2VmYWtlZmFrZWZha2Vm";
const std::string kPutty2 = "AAAAIGZha2Vwcml2YXRlZmFrZXByaXZhdGVmYWtlcHJpdmF0ZWZha2Vwcml2";

TEST(KeyBlock, BlocksPrintedLineByLine) {
  struct Case {
    std::string_view name;
    Lines in;
    Lines want;
  };
  const Case kCases[] = {
      {"pem_rsa",
       {"-----BEGIN RSA PRIVATE KEY-----", kRsa1, kRsa2, kRsaLast, "-----END RSA PRIVATE KEY-----",
        "Key written."},
       {kPk, kPk, kPk, kPk, kPk, "Key written."}},
      {"pem_encrypted_with_armour_headers",
       {"-----BEGIN RSA PRIVATE KEY-----", "Proc-Type: 4,ENCRYPTED",
        "DEK-Info: AES-128-CBC,3F17F5316E2BAC89", "", kRsa1, "-----END RSA PRIVATE KEY-----"},
       {kPk, kPk, kPk, "", kPk, kPk}},
      {"pkcs8_encrypted",
       {"-----BEGIN ENCRYPTED PRIVATE KEY-----", kRsa1, kRsaLast,
        "-----END ENCRYPTED PRIVATE KEY-----"},
       {kPk, kPk, kPk, kPk}},
      {"openssh",
       {"$ cat ~/.ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----", kSsh1, kSsh2,
        "-----END OPENSSH PRIVATE KEY-----", "$ "},
       {"$ cat ~/.ssh/id_ed25519", kPk, kPk, kPk, kPk, "$ "}},
      {"pgp_armour",
       {"-----BEGIN PGP PRIVATE KEY BLOCK-----", "Version: GnuPG v2",
        "Comment: backup of the signing key", "", kPgp1, "=nHaM",
        "-----END PGP PRIVATE KEY BLOCK-----", "gpg exported 1 key"},
       {kPk, kPk, kPk, "", kPk, kPk, kPk, "gpg exported 1 key"}},
      {"putty",
       {"PuTTY-User-Key-File-3: ssh-ed25519", "Encryption: none", "Comment: eddsa-key-20240101",
        "Public-Lines: 2", kPutty1, "AAAB", "Private-Lines: 1", kPutty2,
        "Private-MAC: 6f2cb1d5a8e4f1c2b3a4d5e6f708192a3b4c5d6e", "Done"},
       {kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, "Done"}},
      {"putty_format_1_ends_at_its_hash",
       {"PuTTY-User-Key-File-1: ssh-rsa", "Encryption:none", "Public-Lines: 1", kPutty1,
        "Private-Lines: 1", kPutty2, "Private-Hash: 0a1b2c3d", "Done"},
       {kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, "Done"}},
      {"indented_in_a_config_file",
       {"tls:", "  key: |", "    -----BEGIN PRIVATE KEY-----", "    " + kRsa1, "    " + kRsaLast,
        "    -----END PRIVATE KEY-----", "  user: bob"},
       {"tls:", "  key: |", "    " + kPk, kPk, kPk, kPk, "  user: bob"}},
      {"lines_after_the_end_are_left_alone",
       {"-----BEGIN RSA PRIVATE KEY-----", kRsa1, "-----END RSA PRIVATE KEY-----", "", "Total: 3",
        "SGVsbG8="},
       {kPk, kPk, kPk, "", "Total: 3", "SGVsbG8="}},
      {"block_without_end_stops_at_the_first_other_line",
       {"-----BEGIN EC PRIVATE KEY-----", kRsa1, "the rest of the file is missing", kRsa2},
       {kPk, kPk, "the rest of the file is missing", kRsa2}},
      {"a_second_block_after_an_unterminated_one",
       {"-----BEGIN RSA PRIVATE KEY-----", kRsa1, "-----BEGIN EC PRIVATE KEY-----", kRsa2,
        "-----END EC PRIVATE KEY-----", "ok"},
       {kPk, kPk, kPk, kPk, kPk, "ok"}},
      // Each kind keeps the marker of the rule that names it, also where one block follows
      // another without an end line in between.
      {"putty_file_after_an_unterminated_pem_block",
       {"-----BEGIN RSA PRIVATE KEY-----", kRsa1, "PuTTY-User-Key-File-3: ssh-ed25519",
        "Encryption: none", "Public-Lines: 1", kPutty1, "Private-Lines: 1", kPutty2,
        "Private-MAC: 6f2cb1d5", "Done"},
       {kPk, kPk, kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, kPutty, "Done"}},
      {"pem_block_after_an_unfinished_putty_file",
       {"PuTTY-User-Key-File-2: ssh-rsa", "Public-Lines: 1", kPutty1,
        "-----BEGIN OPENSSH PRIVATE KEY-----", kSsh1, "-----END OPENSSH PRIVATE KEY-----", "ok"},
       {kPutty, kPutty, kPutty, kPk, kPk, kPk, "ok"}},
      {"begin_after_text_on_its_line",
       {"Here is the key: -----BEGIN PRIVATE KEY-----", kRsa1,
        "-----END PRIVATE KEY----- (keep it safe)"},
       {"Here is the key: " + kPk, kPk, kPk}},
      {"combining_mark_inside_the_begin_line",
       {"-----BEGIN RSA PRIVATE\u0301 KEY-----", kRsa1, "-----END RSA PRIVATE KEY-----"},
       {kPk, kPk, kPk}},
      {"crlf_line_endings_left_on_the_lines",
       {"-----BEGIN PRIVATE KEY-----\r", kRsa1 + "\r", "-----END PRIVATE KEY-----\r", "done\r"},
       {kPk + "\r", kPk, kPk, "done\r"}},
      // JSON output: a string member holding a block over several lines.
      {"json_string_block_without_end",
       {R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"-----BEGIN OPENSSH PRIVATE KEY-----\n)" +
        kSsh1 + "\\n" + kSsh2 + R"(\n"}]}})"},
       {R"({"message":{"content":[{"content":"[REDACTED-PRIVATE-KEY]\n[REDACTED-PRIVATE-KEY]\n[REDACTED-PRIVATE-KEY]\n","tool_use_id":"t1","type":"tool_result"}],"role":"user"},"type":"user"})"}},
      {"json_string_putty_file",
       {R"({"type":"text","text":"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nPublic-Lines: 1\n)" +
        kPutty1 + R"(\nPrivate-Lines: 1\n)" + kPutty2 +
        R"(\nPrivate-MAC: 6f2cb1d5\n\nSaved the key."})"},
       // The header rule's value runs to the next white space, over the escaped line feeds.
       {R"({"text":"[REDACTED-PUTTY-KEY] the key.","type":"text"})"}},
      {"json_string_begin_behind_escapes",
       {R"({"delta":"\u002d\u002d\u002d\u002d\u002dBEGIN PRIVATE KEY\u002d\u002d\u002d\u002d\u002d\n)" +
        kRsa1 + R"("})"},
       {R"({"delta":"[REDACTED-PRIVATE-KEY]\n[REDACTED-PRIVATE-KEY]"})"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact_stream(c.in), c.want);
  }
}

// What is no private-key block, or lies outside one, comes out as the rules alone leave it.
TEST(KeyBlock, OtherLinesAreLeftAlone) {
  const Lines kStreams[] = {
      {"-----BEGIN PUBLIC KEY-----", kRsa1, "-----END PUBLIC KEY-----"},
      {"-----BEGIN CERTIFICATE-----", kRsa1, "-----END CERTIFICATE-----"},
      {"-----BEGIN PRIVATE KEY-----" + kRsa1 + "-----END PRIVATE KEY-----",
       "SGVsbG8=", "Version: 2"},
      {"see -----END RSA PRIVATE KEY----- for the format", kRsa1},
      {R"({"type":"text","text":"-----BEGIN PUBLIC KEY-----\nMFkwEw\n-----END PUBLIC KEY-----"})"},
      {R"({"type":"text","text":"no key\nMFkwEw\n"})", kRsa1},
  };
  for (const Lines& stream : kStreams) {
    SCOPED_TRACE(stream.front());
    Lines want;
    for (const std::string& line : stream) want.push_back(redact_text(line).text);
    EXPECT_EQ(redact_stream(stream), want);
  }
}

TEST(KeyBlock, SeveralLinesInOneText) {
  KeyBlockTracker keys;
  EXPECT_EQ(keys.filter_lines("a\nb"), std::nullopt);
  auto out = keys.filter_lines("x\n-----BEGIN PRIVATE KEY-----\n" + kRsa1 + "\n" + kRsa2);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "x\n-----BEGIN PRIVATE KEY-----\n" + kPk + "\n" + kPk);
  EXPECT_TRUE(keys.in_block()); // the state carries over to the next text
  EXPECT_EQ(keys.filter_lines(kRsaLast + "\n-----END PRIVATE KEY-----\nok"),
            kPk + "\n" + kPk + "\nok");
  EXPECT_FALSE(keys.in_block());
}

} // namespace
} // namespace lm::pty_core
