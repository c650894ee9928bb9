// The identity store: load or mint under the account lock, every stored form, write-back.
#include <thread>

#include <gtest/gtest.h>

#include "identity_env.h"
#include "loamstead-rdp-session/identity/pubkey_hash.h"

namespace lm::rdp_session {
namespace {

using testing::IdentityEnv;
using testing::kAccount;
using testing::read_file;

constexpr std::string_view kAppId = "org.loamstead.app";

std::vector<std::string> log_lines(const test::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    std::string line =
        std::string(log::level_name(e.level)) + " " + std::string(e.field("message"));
    if (!e.field("prior_version").empty())
      line += " prior_version=" + std::string(e.field("prior_version"));
    out.push_back(line);
  }
  return out;
}

std::string load_hash(IdentityEnv& env) {
  auto s = IdentityStore::load_or_mint(kAppId, env.services);
  return s ? s->pubkey_hash_hex() : "err " + s.error().display();
}

PersistedIdentity stored_entry(const IdentityEnv& env) {
  return *persisted_identity_from_json_text(env.entry());
}

TEST(IdentityStore, AccountNames) {
  EXPECT_EQ(keystore_account_name(""), "pq-identity-v1");
  EXPECT_EQ(keystore_account_name("org.loamstead.app"), "pq-identity-v1:org.loamstead.app");
  EXPECT_EQ(account_lock("a"), account_lock("a"));
  EXPECT_NE(account_lock("a"), account_lock("b"));
}

TEST(IdentityStore, MintsOnceThenLoadsTheSameIdentity) {
  IdentityEnv env;
  test::CapturingSink sink;
  auto first = IdentityStore::load_or_mint(kAppId, env.services);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->account(), kAccount);
  auto b = first->bundle();
  EXPECT_EQ(b.version, 1u);
  EXPECT_EQ(b.valid_from, 1'700'000'000u);
  EXPECT_EQ(first->validity(), std::pair(b.valid_from, b.valid_from + 63'072'000));
  EXPECT_EQ(first->alg_ids(),
            std::pair(std::string("X25519+ML-KEM-768"), std::string("Ed25519+ML-DSA-65")));
  EXPECT_EQ(b.public_key_kem.size(), 1216u);
  EXPECT_EQ(b.public_key_sig.size(), 1984u);
  EXPECT_FALSE(b.signature_by_previous);
  EXPECT_EQ(first->pubkey_hash_hex(), *bundle_pubkey_hash_hex(b));
  EXPECT_TRUE(log_lines(sink).empty());

  // Both copies written; the entry is the v2 record of a one-element chain.
  PersistedIdentity entry = stored_entry(env);
  EXPECT_EQ(entry.v, 2u);
  ASSERT_EQ(entry.chain.size(), 1u);
  EXPECT_EQ(entry.chain[0], b);
  auto file = decrypt_identity_file(env.services, kAccount);
  ASSERT_TRUE(file && *file);
  EXPECT_EQ(**file, entry);

  // A restart: the entry is used and the file is not read (a damaged file would fail the load).
  testing::write_file(env.file(), "damaged");
  auto second = IdentityStore::load_or_mint(kAppId, env.services);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(second->pubkey_hash_hex(), first->pubkey_hash_hex());
  EXPECT_EQ(second->bundle(), b);
  EXPECT_EQ(log_lines(sink),
            (std::vector<std::string>{"INFO rdp identity: loaded from OS keystore",
                                      "INFO rdp identity: loaded with stable pubkey_hash"}));
  EXPECT_NE(read_file(env.file()), "damaged"); // written back
  // The earlier handle keeps its own state.
  EXPECT_EQ(first->bundle(), b);
}

TEST(IdentityStore, FileRoadWithoutACredentialStore) {
  IdentityEnv env;
  env.store.fail_with = Error{ErrorCode::kUnavailable, "no Secret Service running"};
  test::CapturingSink sink;
  std::string h1 = load_hash(env);
  ASSERT_EQ(h1.size(), 64u) << h1;
  EXPECT_EQ(load_hash(env), h1);
  EXPECT_EQ(log_lines(sink), (std::vector<std::string>{
                                 "WARN rdp identity: keystore read failed; falling back to file",
                                 "WARN rdp identity: keystore write failed; using file only",
                                 "WARN rdp identity: keystore read failed; falling back to file",
                                 "INFO rdp identity: loaded from encrypted-file fallback",
                                 "INFO rdp identity: loaded with stable pubkey_hash",
                                 "WARN rdp identity: keystore write failed; using file only",
                             }));
  for (const auto& e : sink.events()) {
    if (e.field("message").starts_with("rdp identity: keystore")) {
      EXPECT_TRUE(
          e.field("error").starts_with("identity error: keyring init: no Secret Service running"));
    }
  }
}

// The same record in both copies: the file is tried after the entry, and what both hold decides.
TEST(IdentityStore, StoredForms) {
  struct Case {
    std::string name;
    void (*edit)(PersistedIdentity&);
    bool same_identity; // the stored identity is kept (else a new one is minted)
    std::string error;  // the load fails with this text (stores unchanged)
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"legacy without v",
       [](PersistedIdentity& p) { p.v = 1; },
       false,
       "",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback",
        "WARN rdp identity: legacy (pre-v2) envelope found; deleting and minting fresh "
        "prior_version=1"}},
      {"v 0",
       [](PersistedIdentity& p) { p.v = 0; },
       false,
       "",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback",
        "WARN rdp identity: legacy (pre-v2) envelope found; deleting and minting fresh "
        "prior_version=0"}},
      {"v2 without kem secret",
       [](PersistedIdentity& p) { p.kem_sk_b64.clear(); },
       false,
       "",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback",
        "WARN rdp identity: v2 envelope missing secrets; treating as fresh"}},
      {"v 7 read as current",
       [](PersistedIdentity& p) { p.v = 7; },
       true,
       "",
       {"INFO rdp identity: loaded from OS keystore",
        "INFO rdp identity: loaded with stable pubkey_hash"}},
      {"kem padding error",
       [](PersistedIdentity& p) {
         p.kem_sk_b64.back() = 'A';
         p.kem_sk_b64 += "=";
       },
       true,
       "identity error: kem sk b64: invalid length 129 (not a multiple of 4)",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback"}},
      {"sig not base64",
       [](PersistedIdentity& p) { p.sig_sk_b64 = "%%%%"; },
       true,
       "identity error: sig sk b64: character at offset 0 is not in the standard base64 alphabet",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback"}},
      {"kem blob of 95 bytes",
       [](PersistedIdentity& p) { p.kem_sk_b64 = std::string(124, 'A') + "AAA="; },
       true,
       "identity error: kem sk parse: invalid key encoding: kem secret blob length mismatch: "
       "expected 96, got 95",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback"}},
      {"sig blob of 96 bytes",
       [](PersistedIdentity& p) { p.sig_sk_b64 = p.kem_sk_b64; },
       true,
       "identity error: sig sk parse: invalid key encoding: sig secret blob length mismatch: "
       "expected 64, got 96",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback"}},
      {"empty chain",
       [](PersistedIdentity& p) { p.chain.clear(); },
       true,
       "identity error: persisted chain is empty",
       {"INFO rdp identity: loaded from OS keystore",
        "WARN rdp identity: keystore copy unusable; trying the encrypted file",
        "INFO rdp identity: loaded from encrypted-file fallback"}},
      {"expired identity",
       [](PersistedIdentity& p) { p.bundle.valid_until = p.chain[0].valid_until = 5; },
       true,
       "",
       {"INFO rdp identity: loaded from OS keystore",
        "INFO rdp identity: loaded with stable pubkey_hash"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityEnv env;
    PersistedIdentity p = testing::minted_record(env.services);
    c.edit(p);
    env.set_entry(p);
    ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, p));
    const std::string entry_before = env.entry(), file_before = read_file(env.file());
    const std::string old_hash =
        *bundle_pubkey_hash_hex(p.chain.empty() ? p.bundle : p.chain.back());

    test::CapturingSink sink;
    auto s = IdentityStore::load_or_mint(kAppId, env.services);
    EXPECT_EQ(log_lines(sink), c.log);
    if (!c.error.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().display(), c.error);
      EXPECT_EQ(env.entry(), entry_before);
      EXPECT_EQ(read_file(env.file()), file_before);
      continue;
    }
    ASSERT_TRUE(s) << s.error().display();
    EXPECT_EQ(s->pubkey_hash_hex() == old_hash, c.same_identity);
    // Whatever was loaded or minted is what both stores now hold, as a v2 record.
    PersistedIdentity now = stored_entry(env);
    EXPECT_EQ(now.v, 2u);
    EXPECT_EQ(*bundle_pubkey_hash_hex(now.bundle), s->pubkey_hash_hex());
    EXPECT_EQ(**decrypt_identity_file(env.services, kAccount), now);
  }
}

// One copy damaged, the other whole: the whole one is the identity, whichever store holds it, and
// the write-back mends the damaged one. Only when neither copy is usable are both deleted.
TEST(IdentityStore, ADamagedCopyNeverCostsTheOtherOne) {
  using Edit = void (*)(PersistedIdentity&);
  struct Damage {
    std::string_view name;
    Edit edit;
  };
  const Damage kDamages[] = {
      {"v 2 with an empty kem secret", [](PersistedIdentity& p) { p.kem_sk_b64.clear(); }},
      {"v 2 with an empty sig secret", [](PersistedIdentity& p) { p.sig_sk_b64.clear(); }},
      {"both secrets empty",
       [](PersistedIdentity& p) { p.kem_sk_b64.clear(), p.sig_sk_b64.clear(); }},
      {"legacy v 1", [](PersistedIdentity& p) { p.v = 1; }},
      {"v 0", [](PersistedIdentity& p) { p.v = 0; }},
      {"kem secret not base64", [](PersistedIdentity& p) { p.kem_sk_b64 = "%%%%"; }},
      {"kem blob of 95 bytes",
       [](PersistedIdentity& p) { p.kem_sk_b64 = std::string(124, 'A') + "AAA="; }},
      {"empty chain", [](PersistedIdentity& p) { p.chain.clear(); }},
  };
  for (const Damage& d : kDamages) {
    for (bool damaged_entry : {true, false}) {
      SCOPED_TRACE(std::string(d.name) + (damaged_entry ? " in the entry" : " in the file"));
      IdentityEnv env;
      const PersistedIdentity good = testing::minted_record(env.services);
      PersistedIdentity bad = good;
      d.edit(bad);
      env.set_entry(damaged_entry ? bad : good);
      ASSERT_TRUE(encrypt_identity_file(env.services, kAccount, damaged_entry ? good : bad));
      const std::string hash = *bundle_pubkey_hash_hex(good.bundle);

      test::CapturingSink sink;
      EXPECT_EQ(load_hash(env), hash);
      // Both copies now hold the good identity.
      EXPECT_EQ(stored_entry(env), good);
      EXPECT_EQ(**decrypt_identity_file(env.services, kAccount), good);
      if (damaged_entry) {
        EXPECT_EQ(log_lines(sink),
                  (std::vector<std::string>{
                      "INFO rdp identity: loaded from OS keystore",
                      "WARN rdp identity: keystore copy unusable; trying the encrypted file",
                      "INFO rdp identity: loaded from encrypted-file fallback",
                      "INFO rdp identity: loaded with stable pubkey_hash"}));
      }
    }
  }

  // An entry without secrets and no file at all: nothing usable is left, so a new identity.
  IdentityEnv env;
  PersistedIdentity bad = testing::minted_record(env.services);
  bad.kem_sk_b64.clear();
  env.set_entry(bad);
  const std::string hash = load_hash(env);
  ASSERT_EQ(hash.size(), 64u) << hash;
  EXPECT_NE(hash, *bundle_pubkey_hash_hex(bad.bundle));
  // A legacy entry and a file without secrets: neither usable, both replaced by a new identity.
  IdentityEnv both;
  PersistedIdentity legacy = testing::minted_record(both.services);
  PersistedIdentity empty = legacy;
  legacy.v = 1;
  empty.sig_sk_b64.clear();
  both.set_entry(legacy);
  ASSERT_TRUE(encrypt_identity_file(both.services, kAccount, empty));
  test::CapturingSink sink;
  EXPECT_NE(load_hash(both), *bundle_pubkey_hash_hex(legacy.bundle));
  EXPECT_EQ(log_lines(sink).at(3),
            "WARN rdp identity: legacy (pre-v2) envelope found; deleting and minting fresh "
            "prior_version=1");
  // A damaged entry and a file that no longer opens: nothing is deleted or minted.
  IdentityEnv locked;
  PersistedIdentity partial = testing::minted_record(locked.services);
  ASSERT_TRUE(encrypt_identity_file(locked.services, kAccount, partial));
  partial.kem_sk_b64.clear();
  locked.set_entry(partial);
  const std::string entry_before = locked.entry(), file_before = read_file(locked.file());
  locked.machine.set_id("a-new-machine-id");
  EXPECT_EQ(load_hash(locked), "err identity error: file decrypt failed");
  EXPECT_EQ(locked.entry(), entry_before);
  EXPECT_EQ(read_file(locked.file()), file_before);
}

TEST(IdentityStore, ChainTailWinsOverAStaleBundle) {
  IdentityEnv env;
  PersistedIdentity p = testing::minted_record(env.services);
  const auto tail = p.chain.back();
  p.bundle.valid_until += 1;
  env.set_entry(p);
  test::CapturingSink sink;
  auto s = IdentityStore::load_or_mint(kAppId, env.services);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->bundle(), tail);
  EXPECT_EQ(log_lines(sink)[1], "WARN rdp identity: persisted chain tail does not match current "
                                "bundle \xe2\x80\x94 using chain tail");
  EXPECT_EQ(stored_entry(env).bundle, tail);
}

TEST(IdentityStore, ExistingIdentityIsNeverMintedOver) {
  // The file no longer opens (the machine id changed) and the store has no entry: the load fails
  // and the file stays, instead of a new identity replacing the registered one.
  IdentityEnv env;
  env.store.fail_with = Error{ErrorCode::kUnavailable, "no Secret Service running"};
  ASSERT_EQ(load_hash(env).size(), 64u);
  const std::string file_before = read_file(env.file());
  env.machine.set_id("a-new-machine-id");
  test::CapturingSink sink;
  EXPECT_EQ(load_hash(env), "err identity error: file decrypt failed");
  EXPECT_EQ(read_file(env.file()), file_before);
  EXPECT_EQ(log_lines(sink).back(), "WARN rdp identity: file read failed");

  // An entry that is not an identity, with no file to fall back on: an error, nothing written.
  IdentityEnv other;
  other.set_entry("{\"v\":2}");
  EXPECT_EQ(load_hash(other), "err identity error: keyring decode: missing field `bundle`");
  EXPECT_EQ(other.entry(), "{\"v\":2}");
  EXPECT_FALSE(std::filesystem::exists(other.file()));

  // The same unreadable entry with a good file: the file's identity is loaded and the entry mended.
  PersistedIdentity p = testing::minted_record(other.services);
  ASSERT_TRUE(encrypt_identity_file(other.services, kAccount, p));
  EXPECT_EQ(load_hash(other), *bundle_pubkey_hash_hex(p.bundle));
  EXPECT_EQ(stored_entry(other).bundle, p.bundle);
}

TEST(IdentityStore, AFileOfAnotherAccountCountsAsAbsent) {
  IdentityEnv env;
  env.store.fail_with = Error{ErrorCode::kUnavailable, "off"};
  ASSERT_TRUE(std::filesystem::create_directories(env.folder()));
  testing::write_file(env.file(), identity_file_wrapper_text("someone-else", "AAAA", "AAAA"));
  EXPECT_EQ(load_hash(env).size(), 64u);
  EXPECT_NE(read_file(env.file()).find(std::string(kAccount)), std::string::npos);
}

TEST(IdentityStore, PersistFailureFailsTheLoad) {
  IdentityEnv env;
  env.store.fail_with = Error{ErrorCode::kUnavailable, "off"};
  env.machine.set_data_home(std::nullopt);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(load_hash(env),
              "err identity error: identity persistence: identity error: no data_local_dir");
  }
}

TEST(IdentityStore, ClockBeforeTheEpoch) {
  IdentityEnv env;
  test::StoppedClock before(-86'400'000);
  env.services.clock = &before;
  auto s = IdentityStore::load_or_mint(kAppId, env.services);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->validity(), std::pair(std::uint64_t{0}, std::uint64_t{63'072'000}));
}

TEST(IdentityStore, UnhashableBundleShowsThePlaceholder) {
  IdentityEnv env;
  PersistedIdentity p = testing::minted_record(env.services);
  p.chain[0].public_key_kem.resize(20000);
  p.bundle = p.chain[0];
  env.set_entry(p);
  auto s = IdentityStore::load_or_mint(kAppId, env.services);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->pubkey_hash_hex(), "<hash-error>");
  EXPECT_TRUE(stored_entry(env).rotation_history.empty());
}

TEST(IdentityStore, ConcurrentLoadsMintOneIdentity) {
  IdentityEnv env;
  std::vector<std::string> hashes(4);
  std::vector<std::thread> threads;
  for (auto& h : hashes) threads.emplace_back([&env, &h] { h = load_hash(env); });
  for (auto& t : threads) t.join();
  ASSERT_EQ(hashes[0].size(), 64u) << hashes[0];
  for (const auto& h : hashes) EXPECT_EQ(h, hashes[0]);
  EXPECT_EQ(*bundle_pubkey_hash_hex(stored_entry(env).bundle), hashes[0]);
}

} // namespace
} // namespace lm::rdp_session
