// The encrypted identity file and its salt, against a real temporary data folder.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/base64.h"
#include "identity_env.h"
#include "tests/support/base64_cases.h"

namespace lm::rdp_session {
namespace {

using testing::IdentityEnv;
using testing::kAccount;
using testing::read_file;
using testing::write_file;

std::string opened(IdentityEnv& env, std::string_view account = kAccount) {
  auto r = decrypt_identity_file(env.services, account);
  if (!r) return "err " + r.error().display();
  if (!*r) return "none";
  return "identity v" + std::to_string((*r)->v);
}

// A file holding `plaintext` sealed under the real key, to reach the checks after decryption.
void seal_raw(IdentityEnv& env, std::string_view plaintext) {
  auto key = fallback_identity_key(env.services);
  ASSERT_TRUE(key);
  std::vector<std::uint8_t> nonce(24, 7), sealed(plaintext.size() + 16);
  unsigned long long n = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data(), &n, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
      nullptr, 0, nullptr, nonce.data(), key->data());
  write_file(env.file(),
             identity_file_wrapper_text(kAccount, base64_encode(nonce, Base64Form::kStandardPadded),
                                        base64_encode(sealed, Base64Form::kStandardPadded)));
}

TEST(IdentityFile, SealsAndOpens) {
  IdentityEnv env;
  EXPECT_EQ(opened(env), "none");
  EXPECT_TRUE(delete_identity_file(env.services, kAccount)); // absent counts as deleted

  PersistedIdentity p = testing::minted_record(env.services);
  ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, p));
  auto back = decrypt_identity_file(env.services, kAccount);
  ASSERT_TRUE(back && *back) << (back ? "none" : back.error().display());
  EXPECT_EQ(**back, p);

  // The text: five lines, two-space indents, no final line feed, the file 0600 in a 0700 folder.
  std::string text = read_file(env.file());
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(text.substr(0, 16), "{\n  \"account\": \"");
  EXPECT_NE(text.find("\",\n  \"nonce_b64\": \""), std::string::npos);
  EXPECT_NE(text.find("\",\n  \"ciphertext_b64\": \""), std::string::npos);
  EXPECT_TRUE(text.ends_with("\"\n}"));
  struct stat st;
  ASSERT_EQ(stat(env.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(env.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(env.salt().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second write: same name and account, fresh nonce and ciphertext, the same salt, no
  // temporary file left behind.
  std::string salt = read_file(env.salt());
  ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, p));
  std::string again = read_file(env.file());
  EXPECT_NE(again, text);
  EXPECT_EQ(again.substr(0, again.find("nonce_b64")), text.substr(0, text.find("nonce_b64")));
  EXPECT_EQ(read_file(env.salt()), salt);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(env.folder()), {}), 2);

  ASSERT_TRUE(delete_identity_file(env.services, kAccount));
  EXPECT_FALSE(std::filesystem::exists(env.file()));
  EXPECT_TRUE(std::filesystem::exists(env.salt()));
}

TEST(IdentityFile, NameAndKeyStayFixed) {
  // A file written by an earlier build (machine id "fixture-machine" with its salt) must still be
  // found and opened: this pins both domain strings, the key parameters and the file format.
  IdentityEnv env;
  env.machine.set_id("fixture-machine");
  EXPECT_EQ(env.file().filename(),
            "rdp-identity-" + std::string(test::fixture("rdp-identity/name.txt")) + ".json.age");
  std::filesystem::copy_file(test::fixture_path("rdp-identity/rdp-identity.salt"), env.salt());
  std::filesystem::copy_file(test::fixture_path("rdp-identity/identity.json.age"), env.file());
  auto p = decrypt_identity_file(env.services, kAccount);
  ASSERT_TRUE(p && *p) << (p ? "none" : p.error().display());
  auto want = persisted_identity_from_json_text(test::fixture("rdp-identity/plaintext.json"));
  ASSERT_TRUE(want);
  EXPECT_EQ(**p, *want);
}

// One load opens the file and seals it again under one derivation; a changed machine id or salt
// between the two derives afresh, so the memo never seals under a key the file would not open.
TEST(IdentityFile, KeyMemoDerivesOncePerMachineIdAndSalt) {
  IdentityEnv env;
  auto fresh = [&] { return *fallback_identity_key(env.services); };
  FallbackKeyMemo memo;
  auto first = fallback_identity_key(env.services, &memo);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, fresh());
  EXPECT_EQ(*fallback_identity_key(env.services, &memo), *first);
  EXPECT_EQ(memo.derivations(), 1);

  // Open then seal, as a load from the file does: still one derivation, and the file opens.
  PersistedIdentity p = testing::minted_record(env.services);
  ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, p, &memo));
  auto opened_back = decrypt_identity_file(env.services, kAccount, &memo);
  ASSERT_TRUE(opened_back && *opened_back);
  ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, **opened_back, &memo));
  EXPECT_EQ(memo.derivations(), 1);
  EXPECT_EQ(**decrypt_identity_file(env.services, kAccount), p);

  env.machine.set_id("another-machine");
  auto other_machine = fallback_identity_key(env.services, &memo);
  ASSERT_TRUE(other_machine);
  EXPECT_FALSE(*other_machine == *first);
  EXPECT_EQ(*other_machine, fresh());
  EXPECT_EQ(memo.derivations(), 2);

  std::filesystem::remove(env.salt()); // a new salt is drawn: a new key
  auto other_salt = fallback_identity_key(env.services, &memo);
  ASSERT_TRUE(other_salt);
  EXPECT_FALSE(*other_salt == *other_machine);
  EXPECT_EQ(*other_salt, fresh());
  EXPECT_EQ(memo.derivations(), 3);

  // Failures are not remembered as keys.
  write_file(env.salt(), "short");
  auto bad_salt = fallback_identity_key(env.services, &memo);
  ASSERT_FALSE(bad_salt);
  EXPECT_EQ(bad_salt.error().display(), "identity error: salt file has bad length 5");
}

TEST(IdentityFile, DamagedFilesAreErrorsAndStayUntouched) {
  IdentityEnv env;
  ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, testing::minted_record(env.services)));
  const std::string good = read_file(env.file());
  auto field = [&](std::string_view name) {
    auto start = good.find('"', good.find(std::string(name) + "\": ") + name.size() + 3) + 1;
    return std::pair{start, good.find('"', start)};
  };
  auto with_field = [&](std::string_view name, std::string value) {
    auto [start, end] = field(name);
    return good.substr(0, start) + value + good.substr(end);
  };
  auto [ct_start, ct_end] = field("ciphertext_b64");
  std::string ct = good.substr(ct_start, ct_end - ct_start);
  std::string flipped = ct;
  flipped[40] = flipped[40] == 'A' ? 'B' : 'A';

  struct Case {
    std::string name;
    std::string content;
    std::string want; // prefix of the result
  };
  const Case cases[] = {
      {"flipped ciphertext byte", with_field("ciphertext_b64", flipped),
       "err identity error: file decrypt failed"},
      {"truncated", good.substr(0, good.size() / 2), "err identity error: file decode: "},
      {"empty", "", "err identity error: file decode: "},
      {"text after the brace", good + " x", "err identity error: file decode: "},
      {"whitespace after the brace", good + " \n\t", "identity v2"},
      {"extra member", "{\"x\":[1,{}]," + good.substr(1), "identity v2"},
      {"missing ciphertext", R"({"account":"pq-identity-v1:org.loamstead.app","nonce_b64":"AAAA"})",
       "err identity error: file decode: missing field `ciphertext_b64`"},
      {"array of two", R"(["pq-identity-v1:org.loamstead.app","AAAA"])",
       "err identity error: file decode: invalid length 2, expected struct FileWrapper with 3 "
       "elements"},
      {"a number", "3",
       "err identity error: file decode: invalid type: integer `3`, expected struct FileWrapper"},
      {"short ciphertext", with_field("ciphertext_b64", "AAAAAAAAAAAAAAAAAAAA"),
       "err identity error: file decrypt failed"},
      {"nonce of 23",
       with_field("nonce_b64",
                  base64_encode(std::vector<std::uint8_t>(23), Base64Form::kStandardPadded)),
       "err identity error: bad nonce length"},
      {"nonce of 25",
       with_field("nonce_b64",
                  base64_encode(std::vector<std::uint8_t>(25), Base64Form::kStandardPadded)),
       "err identity error: bad nonce length"},
      {"nonce not base64 (ciphertext neither)",
       with_field("ciphertext_b64", "!!").replace(field("nonce_b64").first, 4, "*"),
       "err identity error: nonce b64: "},
      {"nonce with spare bits", with_field("nonce_b64", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=="),
       "err identity error: nonce b64: non-zero trailing bits in the last character"},
      // 32 bytes of 0x80 and above: a lax decoder makes 24 bytes of them and reports the open.
      {"nonce of e-acutes",
       with_field("nonce_b64", std::string(test::kSixtyFourEAcutes.substr(0, 32))),
       "err identity error: nonce b64: character at offset 0 is not in the standard base64 "
       "alphabet"},
      {"ciphertext with e-acutes",
       with_field("ciphertext_b64", ct.substr(0, 40) +
                                        std::string(test::kSixtyFourEAcutes.substr(0, 4)) +
                                        ct.substr(44)),
       "err identity error: ct b64: character at offset 40 is not in the standard base64 alphabet"},
      {"ciphertext without padding", with_field("ciphertext_b64", ct.substr(0, ct.find('='))),
       ct.find('=') == std::string::npos
           ? "identity v2"
           : "err identity error: ct b64: invalid length " + std::to_string(ct.find('=')) +
                 " (not a multiple of 4)"},
      {"other account", with_field("account", "someone-else"), "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(env.file(), c.content);
    EXPECT_EQ(opened(env).substr(0, c.want.size()), c.want) << opened(env);
    EXPECT_EQ(read_file(env.file()), c.content); // nothing rewrites or removes it
  }

  // The same file on another machine does not open.
  write_file(env.file(), good);
  env.machine.set_id("another-machine");
  EXPECT_EQ(opened(env), "err identity error: file decrypt failed");
  env.machine.set_id(std::nullopt);
  EXPECT_EQ(opened(env), "err identity error: machine-uid: machine id: unreadable");
  EXPECT_EQ(read_file(env.file()), good);
}

TEST(IdentityFile, PlaintextMustBeAnIdentity) {
  IdentityEnv env;
  seal_raw(env, R"({"v":2})");
  EXPECT_EQ(opened(env), "err identity error: file pt decode: missing field `bundle`");
}

TEST(IdentityFile, AccountsAreEscapedAndComparedUnescaped) {
  IdentityEnv env;
  const std::string account = "a \"quoted\"\\name";
  ASSERT_TRUE(encrypt_identity_file(env.services, account, testing::minted_record(env.services)));
  auto path = identity_file_path(env.services, account);
  EXPECT_NE(read_file(*path).find(R"("account": "a \"quoted\"\\name")"), std::string::npos);
  EXPECT_EQ(opened(env, account), "identity v2");
  EXPECT_NE(*path, env.file()); // each account has its own file
}

TEST(IdentityFile, ForeignFileDerivesNoKey) {
  IdentityEnv env;
  ASSERT_TRUE(std::filesystem::create_directories(env.folder()));
  write_file(env.file(), identity_file_wrapper_text("other", "AAAA", "AAAA"));
  EXPECT_EQ(opened(env), "none");
  EXPECT_FALSE(std::filesystem::exists(env.salt()));
}

TEST(IdentitySalt, BadLengthsAndLoss) {
  IdentityEnv env;
  ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, testing::minted_record(env.services)));
  const std::string salt = read_file(env.salt());
  for (std::size_t n : {31u, 33u, 0u}) {
    SCOPED_TRACE(n);
    std::string bad(n, 'x');
    write_file(env.salt(), bad);
    EXPECT_EQ(opened(env), "err identity error: salt file has bad length " + std::to_string(n));
    auto written =
        encrypt_identity_file(env.services, kAccount, testing::minted_record(env.services));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(),
              "identity error: salt file has bad length " + std::to_string(n));
    EXPECT_EQ(read_file(env.salt()), bad);
  }
  // Losing the salt makes a new one; the old file can no longer be opened.
  std::filesystem::remove(env.salt());
  EXPECT_EQ(opened(env), "err identity error: file decrypt failed");
  ASSERT_TRUE(std::filesystem::exists(env.salt()));
  EXPECT_NE(read_file(env.salt()), salt);
}

TEST(IdentityFile, WithoutADataFolder) {
  IdentityEnv env;
  env.machine.set_data_home(std::nullopt);
  EXPECT_EQ(opened(env), "err identity error: no data_local_dir");
  auto written =
      encrypt_identity_file(env.services, kAccount, testing::minted_record(env.services));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "identity error: no data_local_dir");
  EXPECT_TRUE(delete_identity_file(env.services, kAccount));

  // A data folder that cannot be created.
  env.machine.set_data_home(env.dir.path() / "file-in-the-way");
  write_file(env.dir.path() / "file-in-the-way", "x");
  auto blocked = decrypt_identity_file(env.services, kAccount);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().display().starts_with("identity error: create_dir: "))
      << blocked.error().display();
}

TEST(IdentityFile, UnreadableFileIsAnErrorNotAbsent) {
  // Something stands at the file's name but cannot be read as a file (a folder here; a file
  // without read permission behaves the same for a non-root user).
  IdentityEnv env;
  ASSERT_TRUE(std::filesystem::create_directories(env.file()));
  // The text names the file, so the user can tell what to look at.
  EXPECT_EQ(opened(env),
            "err identity error: file read: " + env.file().string() + ": Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(env.file()));
}

} // namespace
} // namespace lm::rdp_session
