// The device-factor key: one ECDSA P-256 key pair per user, held by the TPM or, failing that, in
// software with the private key kept in the credential store.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "platform/hardware_key_store.h"
#include "src/device_factor/p256.h"

namespace lm::device_factor {

// The JWK text of a public point: {"kty":"EC","crv":"P-256","x":…,"y":…}, compact, members in
// that order, each coordinate base64url-encoded in full as given.
std::string p256_jwk_json(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y);

// Thread rule: one thread at a time. Destroying a key releases what it holds (TPM objects and
// connection; the wiped private scalar).
class DeviceFactorKey {
public:
  virtual ~DeviceFactorKey() = default;
  // The public key as JWK text (p256_jwk_json of 32-byte coordinates).
  [[nodiscard]] virtual Result<std::string> public_jwk() = 0;
  // ECDSA P-256 over SHA-256 of `message`: r then s, 32 bytes each.
  [[nodiscard]] virtual Result<P256Signature> sign(std::span<const std::uint8_t> message) = 0;
  virtual bool is_hardware_backed() const = 0;
};

// A key inside the TPM. Coordinates and signature halves the device reports shorter than 32
// bytes are left-padded with zeros, so the JWK and the 64-byte form stay exact.
class TpmDeviceKey final : public DeviceFactorKey {
public:
  explicit TpmDeviceKey(std::unique_ptr<platform::HardwareKey> key) : key_(std::move(key)) {}
  [[nodiscard]] Result<std::string> public_jwk() override;
  [[nodiscard]] Result<P256Signature> sign(std::span<const std::uint8_t> message) override;
  bool is_hardware_backed() const override { return true; }

private:
  std::unique_ptr<platform::HardwareKey> key_;
};

// A key in memory for the length of one command. Signatures are deterministic (RFC 6979). The
// public point is worked out when first asked for: signing needs only the scalar.
class SoftwareDeviceKey final : public DeviceFactorKey {
public:
  // kInvalidArgument unless `d` is a valid scalar of `curve` (as p256_draw_scalar and
  // p256_pkcs8_decode give).
  [[nodiscard]] static Result<std::unique_ptr<SoftwareDeviceKey>> create(P256Curve curve,
                                                                         P256Scalar d);

  [[nodiscard]] Result<std::string> public_jwk() override;
  [[nodiscard]] Result<P256Signature> sign(std::span<const std::uint8_t> message) override;
  bool is_hardware_backed() const override { return false; }

  // d·G.
  [[nodiscard]] Result<P256Point> public_point() const;
  // The key as PKCS#8 PrivateKeyInfo DER (see p256_pkcs8_encode).
  [[nodiscard]] Result<Secret> pkcs8_der() const;

private:
  SoftwareDeviceKey(P256Curve curve, P256Scalar d) : curve_(std::move(curve)), d_(std::move(d)) {}
  P256Curve curve_;
  P256Scalar d_;
  mutable std::optional<P256Point> public_;
};

} // namespace lm::device_factor
