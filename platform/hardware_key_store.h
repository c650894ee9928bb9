// Signing keys held by a hardware security device (the TPM): ECDSA P-256 keys opened by name,
// whose private half never leaves the device.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lm::platform {

// The affine coordinates of a public point as the device reports them: big-endian, possibly
// shorter than the curve's 32 bytes when the device strips leading zeros.
struct HardwarePublicKey {
  std::vector<std::uint8_t> x;
  std::vector<std::uint8_t> y;
};

// An ECDSA signature as the device reports it: r and s big-endian, possibly shorter than 32 bytes.
struct HardwareSignature {
  std::vector<std::uint8_t> r;
  std::vector<std::uint8_t> s;
};

// One opened key. Destroying it releases every device object and connection it holds, on every
// path. Thread rule: one thread at a time.
class HardwareKey {
public:
  virtual ~HardwareKey() = default;
  // Reads the public point from the device. Errors: "export key: " and the device's description.
  [[nodiscard]] virtual Result<HardwarePublicKey> public_key() = 0;
  // Signs a SHA-256 digest with ECDSA. Errors: "sign: " and the device's description.
  [[nodiscard]] virtual Result<HardwareSignature>
  sign_p256(std::span<const std::uint8_t, 32> digest) = 0;
};

// Thread rule: any thread; each call opens its own connection to the device.
class HardwareKeyStore {
public:
  virtual ~HardwareKeyStore() = default;
  // Whether a device answers right now (a probe; nothing is created).
  virtual bool available() = 0;
  // Opens the P-256 signing key `name`, creating and persisting it when none exists yet. An
  // existing key that fails to open is reported, never replaced. Error texts begin with the step:
  // "open TPM provider: " (no device), "open TPM key: ", "create TPM key: ", "finalize TPM key: ".
  [[nodiscard]] virtual Result<std::unique_ptr<HardwareKey>>
  open_or_create(std::string_view name) = 0;
};

// For hosts without a device: never available; open_or_create fails with "open TPM provider: ".
class UnavailableHardwareKeyStore final : public HardwareKeyStore {
public:
  bool available() override { return false; }
  [[nodiscard]] Result<std::unique_ptr<HardwareKey>>
  open_or_create(std::string_view /*name*/) override {
    return fail(ErrorCode::kUnavailable, "open TPM provider: no TPM in this host");
  }
};

} // namespace lm::platform
