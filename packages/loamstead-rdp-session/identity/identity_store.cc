#include "loamstead-rdp-session/identity/identity_store.h"

#include <map>
#include <vector>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/log.h"
#include "loamstead-rdp-session/identity/identity_file.h"
#include "loamstead-rdp-session/identity/keystore_entry.h"
#include "loamstead-rdp-session/identity/persisted_identity.h"
#include "loamstead-rdp-session/identity/pubkey_hash.h"
#include "platform/clock.h"

namespace lm::rdp_session {

using rdp_crypto::IdentityBundle;

std::string keystore_account_name(std::string_view app_id) {
  std::string name(kAccountBaseName);
  if (!app_id.empty()) name.append(":").append(app_id);
  return name;
}

std::shared_ptr<std::mutex> account_lock(std::string_view account) {
  // One map per process, built on first use (thread-safe function-local initialisation).
  struct Locks {
    std::mutex guard;
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> by_account;
  };
  static Locks locks;
  std::lock_guard hold(locks.guard);
  auto it = locks.by_account.find(account);
  if (it == locks.by_account.end()) {
    it = locks.by_account.emplace(std::string(account), std::make_shared<std::mutex>()).first;
  }
  return it->second;
}

bool identity_bundle_ne(const IdentityBundle* tail, const IdentityBundle& bundle) {
  return tail == nullptr || !(*tail == bundle);
}

SessionResult<IdentityState> mint_identity(const platform::Platform& services) {
  const std::string no_random =
      rdp_crypto::CryptoError::plain(rdp_crypto::CryptoError::Kind::kOsRng).display();
  if (services.random == nullptr) return identity_failure("keygen kem: " + no_random);
  auto kem = rdp_crypto::generate_kem_keypair(*services.random);
  if (!kem) return identity_failure("keygen kem: " + kem.error().display());
  auto sig = rdp_crypto::generate_sig_keypair(*services.random);
  if (!sig) return identity_failure("keygen sig: " + sig.error().display());

  const std::int64_t now_ms = services.clock != nullptr
                                  ? services.clock->now_unix_ms()
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  const std::uint64_t valid_from = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
  auto bundle = IdentityBundle::make(
      rdp_crypto::kMintedBundleVersion, std::string(rdp_crypto::kKemAlgId),
      std::string(rdp_crypto::kSigAlgId), std::move(kem->public_key), std::move(sig->public_key),
      valid_from, valid_from + kIdentityValiditySecs);
  IdentityState state{bundle, {bundle}, std::move(kem->secret), std::move(sig->secret)};
  return state;
}

namespace {

void log_info(std::string_view message) {
  log::info(kIdentityLogTarget, {{"message", std::string(message)}});
}
void log_warn(std::string_view message) {
  log::warn(kIdentityLogTarget, {{"message", std::string(message)}});
}

// The secrets and the current bundle of a complete stored record. Nothing is deleted or minted
// on a failure: the stored copies stay for the user (or a later fix) to recover.
[[nodiscard]] SessionResult<IdentityState> restore(PersistedIdentity& stored) {
  auto kem_blob = base64_decode_secret(stored.kem_sk_b64, Base64Form::kStandardPadded);
  if (!kem_blob) return identity_failure("kem sk b64: " + kem_blob.error().message);
  auto sig_blob = base64_decode_secret(stored.sig_sk_b64, Base64Form::kStandardPadded);
  if (!sig_blob) return identity_failure("sig sk b64: " + sig_blob.error().message);
  auto kem = rdp_crypto::kem_secret_from_blob(kem_blob->bytes());
  if (!kem) return identity_failure("kem sk parse: " + kem.error().display());
  auto sig = rdp_crypto::sig_secret_from_blob(sig_blob->bytes());
  if (!sig) return identity_failure("sig sk parse: " + sig.error().display());
  // The decoded blobs are Secrets: wiped as they go out of scope here.
  if (stored.chain.empty()) return identity_failure("persisted chain is empty");
  if (identity_bundle_ne(&stored.chain.back(), stored.bundle)) {
    log_warn("rdp identity: persisted chain tail does not match current bundle \xe2\x80\x94 using "
             "chain tail");
  }
  IdentityState state{stored.chain.back(), std::move(stored.chain), std::move(*kem),
                      std::move(*sig)};
  log_info("rdp identity: loaded with stable pubkey_hash");
  return state;
}

// Why a stored record cannot be restored: empty when it can be tried (a complete record).
std::string unusable_reason(const PersistedIdentity& record) {
  if (record.v < kPersistedIdentityVersion)
    return "legacy (pre-v2) envelope, v " + std::to_string(record.v);
  if (record.kem_sk_b64.empty() || record.sig_sk_b64.empty()) return "v2 envelope missing secrets";
  return {};
}

// A stored copy that gave no identity: why, and its version.
struct Damaged {
  std::uint32_t v = 0;
  std::string reason;
  std::optional<SessionError> restore_error; // a complete record whose secrets did not restore
};

// One stored copy: restored when it is complete and restores; otherwise noted as damaged.
std::optional<IdentityState> try_copy(PersistedIdentity record, std::vector<Damaged>& damaged) {
  std::string reason = unusable_reason(record);
  if (!reason.empty()) {
    damaged.push_back({record.v, std::move(reason), std::nullopt});
    return std::nullopt;
  }
  auto restored = restore(record);
  if (restored) return std::move(*restored);
  reason = restored.error().display();
  damaged.push_back({record.v, std::move(reason), std::move(restored).error()});
  return std::nullopt;
}

// What the load found: the restored identity, nothing at all (mint), or a failure that forbids
// minting over what is stored. A damaged copy never costs the other one: both copies are tried
// before anything is deleted, and only when neither holds a usable identity are both deleted.
[[nodiscard]] SessionResult<std::optional<IdentityState>>
load_stored(const platform::Platform& services, const std::string& account, FallbackKeyMemo& keys) {
  using Out = std::optional<IdentityState>;
  std::optional<SessionError> unreadable_entry;
  std::vector<Damaged> damaged;
  auto from_store = keystore_read_identity(services, account);
  if (from_store && *from_store) {
    log_info("rdp identity: loaded from OS keystore");
    if (auto state = try_copy(std::move(**from_store), damaged)) return Out{std::move(*state)};
    log::warn(kIdentityLogTarget,
              {{"message", "rdp identity: keystore copy unusable; trying the encrypted file"},
               {"error", damaged.back().reason}});
  } else if (!from_store) {
    log::warn(kIdentityLogTarget,
              {{"message", "rdp identity: keystore read failed; falling back to file"},
               {"error", from_store.error().display()}});
    // An entry that exists but is not an identity is still someone's identity: it may be taken
    // from the file, but never replaced by a new one.
    const std::string* text = from_store.error().identity_text();
    if (text != nullptr && text->starts_with("keyring decode: "))
      unreadable_entry = from_store.error();
  }

  auto from_file = decrypt_identity_file(services, account, &keys);
  if (!from_file) {
    log::warn(kIdentityLogTarget, {{"message", "rdp identity: file read failed"},
                                   {"error", from_file.error().display()}});
    // A file that is there but cannot be read, parsed or opened holds the registered identity:
    // never mint over it. Only when no file can be there (no data folder) does the load go on.
    auto path = identity_file_path(services, account);
    if (path && files::path_exists(*path).value_or(true))
      return tl::unexpected(std::move(from_file).error());
  } else if (*from_file) {
    log_info("rdp identity: loaded from encrypted-file fallback");
    if (auto state = try_copy(std::move(**from_file), damaged)) return Out{std::move(*state)};
  }

  // Neither copy restored. A complete record whose secrets do not decode fails the load and
  // stays as it is, whatever the other copy holds.
  for (Damaged& d : damaged) {
    if (d.restore_error) return tl::unexpected(std::move(*d.restore_error));
  }
  if (!damaged.empty()) {
    const Damaged& first = damaged.front();
    if (first.v < kPersistedIdentityVersion) {
      log::warn(
          kIdentityLogTarget,
          {{"message", "rdp identity: legacy (pre-v2) envelope found; deleting and minting fresh"},
           {"prior_version", std::to_string(first.v)}});
    } else {
      log_warn("rdp identity: v2 envelope missing secrets; treating as fresh");
    }
    (void)keystore_delete_identity(services, account);
    (void)delete_identity_file(services, account);
    return Out{};
  }
  if (unreadable_entry) return tl::unexpected(std::move(*unreadable_entry));
  return Out{};
}

} // namespace

SessionResult<IdentityStore> IdentityStore::load_or_mint(std::string_view app_id,
                                                         const platform::Platform& services) {
  std::string account = keystore_account_name(app_id);
  std::shared_ptr<std::mutex> lock = account_lock(account);
  std::lock_guard hold(*lock); // held from the first read to the end of the write-back

  // A load that opens the file and seals it again derives the file key once.
  FallbackKeyMemo keys;
  auto stored = load_stored(services, account, keys);
  LM_TRY(stored);
  std::optional<IdentityState> state = std::move(*stored);
  if (!state) {
    auto minted = mint_identity(services);
    LM_TRY(minted);
    state = std::move(*minted);
  }

  auto shared = std::make_shared<Shared>();
  shared->state = std::move(*state);
  IdentityStore store(std::move(account), std::move(shared), services);
  LM_TRY(store.persist(&keys));
  return store;
}

SessionResult<void> IdentityStore::persist() const {
  return persist(nullptr);
}

SessionResult<void> IdentityStore::persist(FallbackKeyMemo* keys) const {
  std::optional<PersistedIdentity> record;
  {
    std::lock_guard hold(shared_->lock);
    const IdentityState& s = shared_->state;
    record = to_persisted_identity(s.bundle, s.chain, s.kem_secret, s.sig_secret);
  }
  return store_identity(services_, account_, *record, keys);
}

IdentityBundle IdentityStore::bundle() const {
  std::lock_guard hold(shared_->lock);
  return shared_->state.bundle;
}

std::string IdentityStore::pubkey_hash_hex() const {
  std::lock_guard hold(shared_->lock);
  auto hash = bundle_pubkey_hash_hex(shared_->state.bundle);
  return hash ? std::move(*hash) : std::string(kHashErrorPlaceholder);
}

std::pair<std::uint64_t, std::uint64_t> IdentityStore::validity() const {
  std::lock_guard hold(shared_->lock);
  return {shared_->state.bundle.valid_from, shared_->state.bundle.valid_until};
}

std::pair<std::string, std::string> IdentityStore::alg_ids() const {
  std::lock_guard hold(shared_->lock);
  return {shared_->state.bundle.kem_alg_id, shared_->state.bundle.sig_alg_id};
}

} // namespace lm::rdp_session
