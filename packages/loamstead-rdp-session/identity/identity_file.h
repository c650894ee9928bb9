// The encrypted identity file "rdp-identity-<16 hex>.json.age" and its salt "rdp-identity.salt"
// in the data folder "Loamstead": the persisted identity sealed with XChaCha20-Poly1305 under an
// Argon2id key derived from the machine id and the salt, so the file opens only on the machine
// (and with the salt) that wrote it.
//
// Every failure is an identity SessionError "step: cause". Thread rule: any thread; callers hold
// the account's lock (the salt is shared by all accounts).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/secret.h"
#include "loamstead-rdp-crypto/secret_array.h"
#include "loamstead-rdp-session/identity/persisted_identity.h"
#include "loamstead-rdp-session/session_error.h"
#include "platform/platform.h"

namespace lm::rdp_session {

inline constexpr std::string_view kIdentityFolderName = "Loamstead";
inline constexpr std::string_view kSaltFileName = "rdp-identity.salt";
inline constexpr std::size_t kSaltBytes = 32;

// Fixed for good: files written under one pair of values are found and opened only under it.
inline constexpr std::string_view kFileNameDomain = "loamstead-rdp-identity-file:";
inline constexpr std::string_view kKeyDomain = "loamstead-rdp-identity-fallback-key:";
static_assert(kFileNameDomain.size() == 28 && kKeyDomain.size() == 36);

// Argon2id v0x13 parameters of the fallback key.
inline constexpr std::uint32_t kArgon2MemoryKib = 19456;
inline constexpr std::uint32_t kArgon2Passes = 2;
inline constexpr std::uint32_t kArgon2Lanes = 1;

using FileKey = rdp_crypto::SecretArray<32>;

// The fallback key of one identity load, so that a load that opens the file and seals it again
// derives Argon2id once. It is only reused for the machine id and salt it was derived from: both
// are read again on every use, and any change derives afresh. Wiped when it goes; never outlives
// the load that made it.
class FallbackKeyMemo {
public:
  FallbackKeyMemo() = default;
  FallbackKeyMemo(const FallbackKeyMemo&) = delete;
  FallbackKeyMemo& operator=(const FallbackKeyMemo&) = delete;
  ~FallbackKeyMemo() { lm::wipe(salt_.data(), salt_.size()); }

  // How many times a key was derived through this memo.
  int derivations() const { return derivations_; }

private:
  friend SessionResult<FileKey> fallback_identity_key(const platform::Platform& services,
                                                      FallbackKeyMemo* memo);
  bool filled_ = false;
  Secret machine_id_;
  std::array<std::uint8_t, kSaltBytes> salt_{};
  FileKey key_;
  int derivations_ = 0;
};

// <data home>/Loamstead, created (0700) when missing. "no data_local_dir", "create_dir: <cause>".
[[nodiscard]] SessionResult<std::filesystem::path>
identity_data_dir(const platform::Platform& services);
// The account's file: "rdp-identity-" + hex of the first 8 bytes of
// SHA-256(kFileNameDomain || account) + ".json.age".
[[nodiscard]] SessionResult<std::filesystem::path>
identity_file_path(const platform::Platform& services, std::string_view account);
// Argon2id(kKeyDomain || machine id, salt). Creates the salt file when there is none.
// "machine-uid: ", "salt read: ", "salt file has bad length N", "argon2 derive: ", "file write: ".
// With a memo, a key derived earlier for the same machine id and salt is returned instead.
[[nodiscard]] SessionResult<FileKey> fallback_identity_key(const platform::Platform& services,
                                                           FallbackKeyMemo* memo = nullptr);

// Seals the identity under a fresh nonce and replaces the file (never rewritten in place).
[[nodiscard]] SessionResult<void> encrypt_identity_file(const platform::Platform& services,
                                                        std::string_view account,
                                                        const PersistedIdentity& identity,
                                                        FallbackKeyMemo* memo = nullptr);
// nullopt when there is no file, or when it belongs to another account (no key is derived then).
// An existing file that cannot be read, parsed or opened is an error: "file read: ", "file
// decode: ", "nonce b64: ", "bad nonce length", "ct b64: ", "file decrypt failed", "file pt decode:
// ".
[[nodiscard]] SessionResult<std::optional<PersistedIdentity>>
decrypt_identity_file(const platform::Platform& services, std::string_view account,
                      FallbackKeyMemo* memo = nullptr);
// Removes the file; an absent file, or no data folder at all, counts as deleted. The salt stays.
[[nodiscard]] SessionResult<void> delete_identity_file(const platform::Platform& services,
                                                       std::string_view account);

// The five-line text of the file: account, nonce and ciphertext in base64.
std::string identity_file_wrapper_text(std::string_view account, std::string_view nonce_b64,
                                       std::string_view ciphertext_b64);

} // namespace lm::rdp_session
