// The credential-store entry, with the in-memory store (the Secret Service test is separate).
#include <gtest/gtest.h>

#include "identity_env.h"

namespace lm::rdp_session {
namespace {

using testing::IdentityEnv;
using testing::kAccount;

std::vector<std::string> messages(const test::CapturingSink& sink) {
  std::vector<std::string> out;
  for (const auto& e : sink.events()) {
    EXPECT_EQ(e.target, "loamstead_rdp_session::identity");
    out.push_back(std::string(log::level_name(e.level)) + " " + std::string(e.field("message")) +
                  (e.field("error").empty() ? "" : " | " + std::string(e.field("error"))));
  }
  return out;
}

TEST(KeystoreEntry, ReadDecodeAndDelete) {
  IdentityEnv env;
  auto none = keystore_read_identity(env.services, kAccount);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(keystore_delete_identity(env.services, kAccount));
  EXPECT_TRUE(keystore_delete_identity(env.services, kAccount));

  for (std::string_view bad : {"not json", "[1]", R"({"v":2})"}) {
    SCOPED_TRACE(bad);
    env.set_entry(std::string(bad));
    auto r = keystore_read_identity(env.services, kAccount);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("identity error: keyring decode: "))
        << r.error().display();
  }

  PersistedIdentity p = testing::minted_record(env.services);
  env.set_entry(p);
  auto back = keystore_read_identity(env.services, kAccount);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, p);
  ASSERT_TRUE(keystore_delete_identity(env.services, kAccount));
  EXPECT_TRUE(env.entry().empty());

  env.store.fail_with = Error{ErrorCode::kIo, "bus error"};
  EXPECT_EQ(keystore_read_identity(env.services, kAccount).error().display(),
            "identity error: keyring read: bus error");
  EXPECT_EQ(keystore_delete_identity(env.services, kAccount).error().display(),
            "identity error: keyring delete: bus error");
  env.store.fail_with = Error{ErrorCode::kUnavailable, "no Secret Service running"};
  EXPECT_EQ(keystore_read_identity(env.services, kAccount).error().display(),
            "identity error: keyring init: no Secret Service running");
}

TEST(KeystoreEntry, StoreWritesEntryThenFile) {
  struct Case {
    std::string name;
    std::optional<Error> store_fails;
    bool data_folder;
    std::string result;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"both written", std::nullopt, true, "ok", {}},
      {"entry refused, file alone",
       Error{ErrorCode::kLimitExceeded, "value too long"},
       true,
       "ok",
       {"WARN rdp identity: keystore write failed; using file only | identity error: keyring "
        "write: value too long"}},
      {"entry written, file copy lost",
       std::nullopt,
       false,
       "ok",
       {"WARN rdp identity: file copy failed after keystore write | identity error: no "
        "data_local_dir"}},
      {"both fail",
       Error{ErrorCode::kUnavailable, "no Secret Service running"},
       false,
       "identity error: identity persistence: identity error: no data_local_dir",
       {"WARN rdp identity: keystore write failed; using file only | identity error: keyring init: "
        "no Secret Service running"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IdentityEnv env;
    PersistedIdentity p = testing::minted_record(env.services);
    env.store.fail_with = c.store_fails;
    if (!c.data_folder) env.machine.set_data_home(std::nullopt);
    test::CapturingSink sink;
    auto r = store_identity(env.services, kAccount, p);
    EXPECT_EQ(r ? "ok" : r.error().display(), c.result);
    EXPECT_EQ(messages(sink), c.log);
    EXPECT_EQ(!env.entry().empty(), !c.store_fails);
    if (!c.store_fails) {
      EXPECT_EQ(env.entry(), persisted_identity_to_json(p).view());
    }
    env.machine.set_data_home(env.dir.path() / "share");
    EXPECT_EQ(std::filesystem::exists(env.file()), c.data_folder);
  }
}

TEST(KeystoreEntry, NoStoreInThisHost) {
  IdentityEnv env;
  env.services.credentials = nullptr;
  EXPECT_EQ(keystore_read_identity(env.services, kAccount).error().display(),
            "identity error: keyring init: no credential store in this host");
  test::CapturingSink sink;
  EXPECT_TRUE(store_identity(env.services, kAccount, testing::minted_record(env.services)));
  EXPECT_TRUE(std::filesystem::exists(env.file()));
  EXPECT_EQ(messages(sink).size(), 1u);
}

TEST(KeystoreEntry, AccountsAreSeparate) {
  IdentityEnv env;
  PersistedIdentity a = testing::minted_record(env.services),
                    b = testing::minted_record(env.services);
  ASSERT_TRUE(store_identity(env.services, "alpha", a));
  ASSERT_TRUE(store_identity(env.services, "beta", b));
  EXPECT_EQ(**keystore_read_identity(env.services, "alpha"), a);
  EXPECT_EQ(**keystore_read_identity(env.services, "beta"), b);
  EXPECT_EQ(env.store.entries.size(), 2u);
  for (const auto& [key, value] : env.store.entries) EXPECT_EQ(key.first, "loamstead-rdp");
}

} // namespace
} // namespace lm::rdp_session
