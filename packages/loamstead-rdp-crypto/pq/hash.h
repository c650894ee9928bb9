// Fixed-output hashes through OpenSSL: SHA3-256, SHA3-512, SHAKE128 and SHAKE256 read once (SHA-256
// is in base/sha256.h).
// Each takes its input as several pieces that are hashed as their concatenation.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

using EVP_MD = struct evp_md_st;
using EVP_MD_CTX = struct evp_md_ctx_st;

namespace lm::rdp_crypto::pq {

using Pieces = std::initializer_list<std::span<const std::uint8_t>>;

// OpenSSL reports failure only for an allocation failure or a missing default provider; both
// are broken invariants of the process, so these abort instead of returning a value.
void sha3_256(Pieces input, std::span<std::uint8_t, 32> out);
void sha3_512(Pieces input, std::span<std::uint8_t, 64> out);
void shake256(Pieces input, std::span<std::uint8_t> out);

// SHAKE128 or SHAKE256 read once, for many inputs in a row on one OpenSSL context; OpenSSL wipes
// the context's state when it is freed. Neither copied nor moved.
class XofReader {
public:
  enum class Kind { kShake128, kShake256 };
  explicit XofReader(Kind kind);
  ~XofReader();
  XofReader(const XofReader&) = delete;
  XofReader& operator=(const XofReader&) = delete;

  void read(Pieces input, std::span<std::uint8_t> out);

private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

} // namespace lm::rdp_crypto::pq
