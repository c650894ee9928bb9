#include "loamstead-rdp-crypto/identity/bundle.h"

#include "base/sha256.h"

namespace lm::rdp_crypto {
namespace {

// version, four length prefixes, two times, the presence tag.
constexpr std::size_t kFixedBytes = 4 + 6 * 8 + 1;
static_assert(kFixedBytes == 53);

void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <class Bytes> void put_counted(std::vector<std::uint8_t>& out, const Bytes& bytes) {
  put_le(out, bytes.size(), 8);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

} // namespace

IdentityBundle IdentityBundle::make(std::uint32_t version, std::string kem_alg_id,
                                    std::string sig_alg_id,
                                    std::vector<std::uint8_t> public_key_kem,
                                    std::vector<std::uint8_t> public_key_sig,
                                    std::uint64_t valid_from, std::uint64_t valid_until) {
  return IdentityBundle{version,
                        std::move(kem_alg_id),
                        std::move(sig_alg_id),
                        std::move(public_key_kem),
                        std::move(public_key_sig),
                        valid_from,
                        valid_until,
                        std::nullopt};
}

CryptoResult<std::vector<std::uint8_t>> encode_identity_bundle(const IdentityBundle& b) {
  // Sizes are summed one field at a time against the limit, so lengths near SIZE_MAX cannot wrap.
  std::size_t total = kFixedBytes;
  for (std::size_t part : {b.kem_alg_id.size(), b.sig_alg_id.size(), b.public_key_kem.size(),
                           b.public_key_sig.size()}) {
    if (part > kBundleEncodingLimit - total) {
      return tl::unexpected(CryptoError::plain(CryptoError::Kind::kSerialization));
    }
    total += part;
  }
  std::vector<std::uint8_t> out;
  out.reserve(total);
  put_le(out, b.version, 4);
  put_counted(out, b.kem_alg_id);
  put_counted(out, b.sig_alg_id);
  put_counted(out, b.public_key_kem);
  put_counted(out, b.public_key_sig);
  put_le(out, b.valid_from, 8);
  put_le(out, b.valid_until, 8);
  out.push_back(0x00); // signature_by_previous: always absent in this encoding
  return out;
}

CryptoResult<std::array<std::uint8_t, 32>> IdentityBundle::digest() const {
  auto encoded = encode_identity_bundle(*this);
  LM_TRY(encoded);
  return sha256(std::span<const std::uint8_t>(*encoded));
}

} // namespace lm::rdp_crypto
