#include "src/device_factor/device_key.h"

#include <algorithm>
#include <cstring>

#include "base/json/writer.h"
#include "src/device_factor/base64url.h"

namespace lm::device_factor {
namespace {

// Big-endian `value` as exactly 32 bytes: shorter values gain leading zeros; longer ones are
// accepted only when the excess is leading zeros.
bool left_pad_32(const std::vector<std::uint8_t>& value, std::uint8_t* out) {
  if (value.empty()) return false;
  std::size_t skip = 0;
  while (value.size() - skip > 32) {
    if (value[skip] != 0) return false;
    ++skip;
  }
  std::size_t length = value.size() - skip;
  std::memset(out, 0, 32 - length);
  std::memcpy(out + (32 - length), value.data() + skip, length);
  return true;
}

} // namespace

std::string p256_jwk_json(std::span<const std::uint8_t> x, std::span<const std::uint8_t> y) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("kty", "EC");
  w.field("crv", "P-256");
  w.field("x", base64url_encode(x));
  w.field("y", base64url_encode(y));
  w.close_object();
  return out;
}

Result<std::string> TpmDeviceKey::public_jwk() {
  LM_TRY_ASSIGN(platform::HardwarePublicKey point, key_->public_key());
  P256Point padded;
  if (!left_pad_32(point.x, padded.x.data()) || !left_pad_32(point.y, padded.y.data())) {
    return fail(ErrorCode::kProtocol, "export key: the TPM's public key is not a P-256 point");
  }
  return p256_jwk_json(padded.x, padded.y);
}

Result<P256Signature> TpmDeviceKey::sign(std::span<const std::uint8_t> message) {
  Sha256Digest digest = sha256(message);
  LM_TRY_ASSIGN(platform::HardwareSignature signature, key_->sign_p256(digest));
  P256Signature out{};
  if (!left_pad_32(signature.r, out.data()) || !left_pad_32(signature.s, out.data() + 32)) {
    return fail(ErrorCode::kProtocol, "sign: the TPM's signature is not a P-256 signature");
  }
  return out;
}

Result<std::unique_ptr<SoftwareDeviceKey>> SoftwareDeviceKey::create(P256Curve curve,
                                                                     P256Scalar d) {
  if (!curve.is_valid_scalar(d)) {
    return fail(ErrorCode::kInvalidArgument, "software key: the scalar is not in [1, n-1]");
  }
  return std::unique_ptr<SoftwareDeviceKey>(new SoftwareDeviceKey(std::move(curve), std::move(d)));
}

Result<P256Point> SoftwareDeviceKey::public_point() const {
  if (!public_) {
    LM_TRY_ASSIGN(P256Point point, curve_.public_point(d_));
    public_ = point;
  }
  return *public_;
}

Result<Secret> SoftwareDeviceKey::pkcs8_der() const {
  LM_TRY_ASSIGN(P256Point point, public_point());
  return p256_pkcs8_encode(d_, point);
}

Result<std::string> SoftwareDeviceKey::public_jwk() {
  LM_TRY_ASSIGN(P256Point point, public_point());
  return p256_jwk_json(point.x, point.y);
}

Result<P256Signature> SoftwareDeviceKey::sign(std::span<const std::uint8_t> message) {
  return curve_.sign_digest(d_, sha256(message));
}

} // namespace lm::device_factor
