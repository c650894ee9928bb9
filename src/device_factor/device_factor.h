// Choosing and provisioning the device-factor key, its credential-store entries, the
// installation fingerprint, and the bodies of device_factor_sign and device_factor_public_key.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "platform/platform.h"
#include "src/device_factor/device_key.h"

namespace lm::device_factor {

inline constexpr std::string_view kKeystoreService = "org.loamstead.device-factor";
inline constexpr std::string_view kSoftwareKeyAccount = "ecdsa-p256-pkcs8";
inline constexpr std::string_view kFingerprintAccount = "install-fingerprint";
inline constexpr std::string_view kTpmKeyName = "LoamsteadDeviceFactorP256";
inline constexpr std::string_view kPublicKeyKind = "tauri_tpm";

// What the device factor uses of the platform. A null service fails the step that needs it.
struct Services {
  platform::HardwareKeyStore* hardware_keys = nullptr;
  platform::CredentialStore* credentials = nullptr;
  platform::RandomSource* random = nullptr;
  std::ostream* diagnostics = nullptr; // the "[device-factor]" lines; standard error in the program
};

// The platform's services, diagnostics on standard error.
Services services_of(platform::Platform& platform);

// Opens ahead what the first command would wait for: the credential store's connection and the
// curve's tables. Creates no key and reads no entry; failures are left for the commands to meet.
// Any thread.
void prepare(const Services& services);

// The entry (service "org.loamstead.device-factor", `account`); nullopt when absent. Errors are
// the store's own, unchanged.
[[nodiscard]] Result<std::optional<Secret>> keystore_get(const Services& services,
                                                         std::string_view account);
// Creates or replaces the entry.
[[nodiscard]] Result<void> keystore_set(const Services& services, std::string_view account,
                                        std::string_view value);

// The TPM key (opened or created), else the software key from the credential store (created and
// stored on first use). Every fallback writes one "[device-factor] TPM backend unavailable, using
// software key: …" line; when the software key fails too, the line is "[device-factor] TPM
// backend unavailable: …" with the TPM's cause, and the software key's error is the result. A
// stored software key that does not decode or parse fails every call with "stored key decode: " or
// "stored key parse: "; it is never replaced.
[[nodiscard]] Result<std::unique_ptr<DeviceFactorKey>> load_device_key(const Services& services);

// The stored installation fingerprint as it stands, or 16 fresh random bytes as 32 lowercase hex
// digits, stored first.
[[nodiscard]] Result<std::string> installation_fingerprint(const Services& services);

// device_factor_sign: the base64url of the 64-byte signature of the decoded nonce. A nonce that is
// not strict base64url answers "bad nonce: …" before any key is loaded.
[[nodiscard]] Result<std::string> sign_nonce(const Services& services,
                                             std::string_view nonce_b64url);

// device_factor_public_key: the DeviceFactorPublicKey record as compact JSON, members in the order
// publicKeyJwk, kind, fingerprint, hardwareBacked.
[[nodiscard]] Result<std::string> public_key_record(const Services& services);

} // namespace lm::device_factor
