#include "src/device_factor/device_factor.h"

#include <iostream>

#include <sodium.h>

#include "base/json/writer.h"
#include "platform/credential_store.h"
#include "platform/hardware_key_store.h"
#include "platform/random_source.h"
#include "src/device_factor/base64url.h"

namespace lm::device_factor {
namespace {

constexpr std::size_t kFingerprintBytes = 16;

[[nodiscard]] Result<void> fill_random(const Services& services, std::span<std::uint8_t> out) {
  if (services.random == nullptr)
    return fail(ErrorCode::kUnavailable, "random source: not available in this host");
  return services.random->fill(out);
}

[[nodiscard]] Result<std::unique_ptr<platform::HardwareKey>>
open_tpm_key(const Services& services) {
  if (services.hardware_keys == nullptr) {
    return fail(ErrorCode::kUnavailable, "open TPM provider: no TPM service in this host");
  }
  return services.hardware_keys->open_or_create(kTpmKeyName);
}

// A new software key, stored before it is used: a key the store refused is discarded.
[[nodiscard]] Result<std::unique_ptr<DeviceFactorKey>> create_software_key(const Services& services,
                                                                           P256Curve curve) {
  LM_TRY_ASSIGN(P256Scalar d, p256_draw_scalar(curve, [&](std::span<std::uint8_t> out) {
                  return fill_random(services, out);
                }));
  LM_TRY_ASSIGN(auto key, SoftwareDeviceKey::create(std::move(curve), std::move(d)));
  // The scalar now lives only in the key; the DER and its text are wiped by their holders, also
  // when storing fails.
  auto der = key->pkcs8_der();
  if (!der) return fail(with_context(std::move(der).error(), "key encode"));
  Secret text(base64url_encode(der->bytes()));
  LM_TRY(keystore_set(services, kSoftwareKeyAccount, text.view()));
  return std::unique_ptr<DeviceFactorKey>(std::move(key));
}

[[nodiscard]] Result<std::unique_ptr<DeviceFactorKey>> stored_software_key(P256Curve curve,
                                                                           const Secret& text) {
  auto der = base64url_decode_secret(text.view());
  if (!der) return fail(ErrorCode::kCrypto, "stored key decode: ", der.error().message);
  auto d = p256_pkcs8_decode(curve, der->bytes());
  if (!d) return fail(ErrorCode::kCrypto, "stored key parse: ", d.error().message);
  LM_TRY_ASSIGN(auto key, SoftwareDeviceKey::create(std::move(curve), std::move(*d)));
  return std::unique_ptr<DeviceFactorKey>(std::move(key));
}

[[nodiscard]] Result<std::unique_ptr<DeviceFactorKey>> software_key(const Services& services) {
  LM_TRY_ASSIGN(auto stored, keystore_get(services, kSoftwareKeyAccount));
  LM_TRY_ASSIGN(P256Curve curve, P256Curve::create());
  if (!stored) return create_software_key(services, std::move(curve));
  return stored_software_key(std::move(curve), *stored);
}

} // namespace

Services services_of(platform::Platform& platform) {
  return Services{platform.hardware_keys, platform.credentials, platform.random, &std::cerr};
}

void prepare(const Services& services) {
  if (services.credentials != nullptr) services.credentials->prepare();
  (void)P256Curve::create();
}

Result<std::optional<Secret>> keystore_get(const Services& services, std::string_view account) {
  if (services.credentials == nullptr)
    return fail(ErrorCode::kUnavailable, "credential store: not available in this host");
  return services.credentials->get(kKeystoreService, account);
}

Result<void> keystore_set(const Services& services, std::string_view account,
                          std::string_view value) {
  if (services.credentials == nullptr)
    return fail(ErrorCode::kUnavailable, "credential store: not available in this host");
  return services.credentials->put(kKeystoreService, account, value);
}

Result<std::unique_ptr<DeviceFactorKey>> load_device_key(const Services& services) {
  auto tpm = open_tpm_key(services);
  if (tpm) return std::unique_ptr<DeviceFactorKey>(std::make_unique<TpmDeviceKey>(std::move(*tpm)));
  auto software = software_key(services);
  // The line says "using software key" only when there is one to use.
  if (services.diagnostics != nullptr) {
    *services.diagnostics << (software
                                  ? "[device-factor] TPM backend unavailable, using software key: "
                                  : "[device-factor] TPM backend unavailable: ")
                          << tpm.error().message << std::endl;
  }
  return software;
}

Result<std::string> installation_fingerprint(const Services& services) {
  LM_TRY_ASSIGN(auto stored, keystore_get(services, kFingerprintAccount));
  if (stored) return std::string(stored->view());
  std::array<std::uint8_t, kFingerprintBytes> bytes{};
  LM_TRY(fill_random(services, bytes));
  std::string hex(kFingerprintBytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), bytes.data(), bytes.size());
  hex.pop_back();
  LM_TRY(keystore_set(services, kFingerprintAccount, hex));
  return hex;
}

Result<std::string> sign_nonce(const Services& services, std::string_view nonce_b64url) {
  auto nonce = base64url_decode(nonce_b64url);
  if (!nonce) return fail(ErrorCode::kInvalidArgument, "bad nonce: ", nonce.error().message);
  LM_TRY_ASSIGN(auto key, load_device_key(services));
  LM_TRY_ASSIGN(P256Signature signature, key->sign(*nonce));
  return base64url_encode(signature);
}

Result<std::string> public_key_record(const Services& services) {
  LM_TRY_ASSIGN(auto key, load_device_key(services));
  LM_TRY_ASSIGN(std::string jwk, key->public_jwk());
  LM_TRY_ASSIGN(std::string fingerprint, installation_fingerprint(services));
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("publicKeyJwk", jwk);
  w.field("kind", kPublicKeyKind);
  w.field("fingerprint", fingerprint);
  w.field("hardwareBacked", key->is_hardware_backed());
  w.close_object();
  return out;
}

} // namespace lm::device_factor
