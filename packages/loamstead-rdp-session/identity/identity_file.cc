#include "loamstead-rdp-session/identity/identity_file.h"

#include <array>

#include <argon2.h>
#include <sodium.h>

#include "base/base64.h"
#include "base/file_io.h"
#include "base/hex.h"
#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/sha256.h"
#include "loamstead-rdp-crypto/identity/bundle_json.h"
#include "loamstead-rdp-crypto/record_forms.h"
#include "platform/machine_info.h"
#include "platform/random_source.h"

namespace lm::rdp_session {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(kNonceBytes == 24 && kTagBytes == 16 &&
              crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

[[nodiscard]] SessionResult<std::string> machine_id(const platform::Platform& services) {
  if (services.machine == nullptr)
    return identity_failure("machine-uid: no machine information in this host");
  auto id = services.machine->machine_id();
  if (!id) return identity_failure("machine-uid: " + id.error().message);
  return std::move(*id);
}

[[nodiscard]] SessionResult<void> draw(const platform::Platform& services,
                                       std::span<std::uint8_t> out) {
  if (services.random == nullptr) return identity_failure("rng: no random source in this host");
  auto ok = services.random->fill(out);
  if (!ok) return identity_failure("rng: " + ok.error().message);
  return {};
}

// The salt, created once: two first writers cannot replace each other's salt (the loser reads
// the winner's), since a replaced salt would orphan every file sealed under the old one.
[[nodiscard]] SessionResult<std::array<std::uint8_t, kSaltBytes>>
load_or_create_salt(const platform::Platform& services, const std::filesystem::path& path) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto text = files::read_whole_file(path);
    if (!text) return identity_failure("salt read: " + text.error().message);
    if (*text) {
      if ((*text)->size() != kSaltBytes) {
        return identity_failure("salt file has bad length " + std::to_string((*text)->size()));
      }
      std::copy((*text)->begin(), (*text)->end(), salt.begin());
      return salt;
    }
    LM_TRY(draw(services, salt));
    auto lock = files::lock_folder(path.parent_path());
    if (lock) (void)files::remove_leftover_temps(path);
    auto created = files::create_file_once(path, salt);
    if (!created) return identity_failure("file write: " + created.error().message);
    if (*created) return salt;
  }
  return identity_failure("salt read: salt file vanished while it was being created");
}

struct FileWrapper {
  std::string account;
  std::string nonce_b64;
  std::string ciphertext_b64;
};

constexpr json::RecordTable kFileWrapper{
    "struct FileWrapper",
    json::required("account", &FileWrapper::account, json::read_text),
    json::required("nonce_b64", &FileWrapper::nonce_b64, json::read_text),
    json::required("ciphertext_b64", &FileWrapper::ciphertext_b64, json::read_text),
};

[[nodiscard]] Result<FileWrapper> read_wrapper(std::string_view text) {
  LM_TRY_ASSIGN(json::Value doc, json::parse_strict(text));
  return rdp_crypto::read_record(doc, kFileWrapper);
}

} // namespace

SessionResult<std::filesystem::path> identity_data_dir(const platform::Platform& services) {
  if (services.machine == nullptr) return identity_failure("no data_local_dir");
  auto home = services.machine->data_home();
  if (!home) return identity_failure("no data_local_dir");
  auto dir = *home / kIdentityFolderName;
  auto made = files::make_private_dirs(dir);
  if (!made) return identity_failure("create_dir: " + made.error().message);
  return dir;
}

SessionResult<std::filesystem::path> identity_file_path(const platform::Platform& services,
                                                        std::string_view account) {
  auto dir = identity_data_dir(services);
  LM_TRY(dir);
  const Sha256Digest digest = sha256({bytes_of(kFileNameDomain), bytes_of(account)});
  // The first 8 bytes of the digest: 16 hex digits.
  std::string name = "rdp-identity-" + to_hex_lower(std::span(digest).first(8)) + ".json.age";
  return *dir / name;
}

SessionResult<FileKey> fallback_identity_key(const platform::Platform& services,
                                             FallbackKeyMemo* memo) {
  auto id = machine_id(services);
  LM_TRY(id);
  auto dir = identity_data_dir(services);
  LM_TRY(dir);
  auto salt = load_or_create_salt(services, *dir / kSaltFileName);
  LM_TRY(salt);

  // Argon2id is a function of the machine id and the salt alone: the same pair gives the same key.
  if (memo != nullptr && memo->filled_ && memo->machine_id_.view() == *id && memo->salt_ == *salt) {
    lm::wipe(*id);
    return memo->key_;
  }

  Secret password;
  password.mutable_value().reserve(kKeyDomain.size() + id->size());
  password.mutable_value().append(kKeyDomain).append(*id);
  FileKey key;
  int rc =
      argon2id_hash_raw(kArgon2Passes, kArgon2MemoryKib, kArgon2Lanes, password.view().data(),
                        password.size(), salt->data(), salt->size(), key.data(), FileKey::kSize);
  if (rc != ARGON2_OK) {
    lm::wipe(*id);
    return identity_failure(std::string("argon2 derive: ") + argon2_error_message(rc));
  }
  if (memo != nullptr) {
    ++memo->derivations_;
    memo->machine_id_ = Secret(std::move(*id));
    memo->salt_ = *salt;
    memo->key_ = key;
    memo->filled_ = true;
  }
  lm::wipe(*id);
  return key;
}

std::string identity_file_wrapper_text(std::string_view account, std::string_view nonce_b64,
                                       std::string_view ciphertext_b64) {
  std::string out = "{\n  \"account\": ";
  json::append_quoted(out, account);
  out += ",\n  \"nonce_b64\": ";
  json::append_quoted(out, nonce_b64);
  out += ",\n  \"ciphertext_b64\": ";
  json::append_quoted(out, ciphertext_b64);
  out += "\n}";
  return out;
}

SessionResult<void> encrypt_identity_file(const platform::Platform& services,
                                          std::string_view account,
                                          const PersistedIdentity& identity,
                                          FallbackKeyMemo* memo) {
  auto path = identity_file_path(services, account);
  LM_TRY(path);
  Secret plaintext = persisted_identity_to_json(identity);
  auto key = fallback_identity_key(services, memo);
  LM_TRY(key);
  std::array<std::uint8_t, kNonceBytes> nonce;
  LM_TRY(draw(services, nonce));

  std::vector<std::uint8_t> sealed(plaintext.size() + kTagBytes);
  unsigned long long sealed_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data(), &sealed_len, plaintext.bytes().data(), plaintext.size(), nullptr, 0, nullptr,
      nonce.data(), key->data());
  key->wipe();
  if (rc != 0) return identity_failure("file encrypt failed");
  sealed.resize(sealed_len);

  std::string text =
      identity_file_wrapper_text(account, base64_encode(nonce, Base64Form::kStandardPadded),
                                 base64_encode(sealed, Base64Form::kStandardPadded));
  // Every writer of the identity file and the salt holds the folder's lock while its temporary
  // file exists, so one found under the lock was left by a writer that died before its rename: a
  // sealed copy of an identity that nothing would ever remove.
  auto lock = files::lock_folder(path->parent_path());
  if (lock) {
    (void)files::remove_leftover_temps(*path);
    (void)files::remove_leftover_temps(path->parent_path() / kSaltFileName);
  }
  auto written = files::replace_file(*path, bytes_of(text));
  if (!written) return identity_failure("file write: " + written.error().message);
  return {};
}

SessionResult<std::optional<PersistedIdentity>>
decrypt_identity_file(const platform::Platform& services, std::string_view account,
                      FallbackKeyMemo* memo) {
  using Out = std::optional<PersistedIdentity>;
  auto path = identity_file_path(services, account);
  LM_TRY(path);
  // Only a missing file counts as absent; a file that is there but cannot be read is an error,
  // so the caller never mints a new identity over it.
  auto text = files::read_whole_file(*path);
  if (!text) return identity_failure("file read: " + text.error().message);
  if (!*text) return Out{};
  auto wrapper = read_wrapper(**text);
  if (!wrapper) return identity_failure("file decode: " + wrapper.error().message);
  if (wrapper->account != account) return Out{};

  auto key = fallback_identity_key(services, memo);
  LM_TRY(key);
  auto nonce = base64_decode_secret(wrapper->nonce_b64, Base64Form::kStandardPadded);
  if (!nonce) return identity_failure("nonce b64: " + nonce.error().message);
  if (nonce->size() != kNonceBytes) return identity_failure("bad nonce length");
  auto sealed = base64_decode_secret(wrapper->ciphertext_b64, Base64Form::kStandardPadded);
  if (!sealed) return identity_failure("ct b64: " + sealed.error().message);
  if (sealed->size() < kTagBytes) return identity_failure("file decrypt failed");

  Secret plaintext;
  plaintext.mutable_value().resize(sealed->size() - kTagBytes);
  unsigned long long plain_len = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plaintext.mutable_value().data()), &plain_len, nullptr,
      sealed->bytes().data(), sealed->size(), nullptr, 0, nonce->bytes().data(), key->data());
  key->wipe();
  if (rc != 0) return identity_failure("file decrypt failed");

  auto identity = persisted_identity_from_json_bytes(plaintext.bytes().first(plain_len));
  if (!identity) return identity_failure("file pt decode: " + identity.error().message);
  return Out{std::move(*identity)};
}

SessionResult<void> delete_identity_file(const platform::Platform& services,
                                         std::string_view account) {
  auto path = identity_file_path(services, account);
  if (!path) return {};
  auto exists = files::path_exists(*path);
  if (exists && !*exists) return {};
  std::error_code ec;
  if (!std::filesystem::remove(*path, ec) && ec)
    return identity_failure("file delete: " + path->string() + ": " + ec.message());
  return {};
}

} // namespace lm::rdp_session
