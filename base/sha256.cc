#include "base/sha256.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/evp.h>

#include "base/hex.h"

namespace lm {
namespace {

[[noreturn]] void broken(const char* what) {
  (void)std::fprintf(stderr, "sha256: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once per process: an implicit fetch on every init costs more than a short hash.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) broken("fetch of SHA2-256");
    return fetched;
  }();
  return md;
}

EVP_MD_CTX* ctx_of(void* p) {
  return static_cast<EVP_MD_CTX*>(p);
}

} // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(ctx_of(ctx_), sha256_md(), nullptr) != 1)
    broken("digest init");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(ctx_of(ctx_));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(other.ctx_) {
  other.ctx_ = nullptr;
}

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (ctx_ == nullptr) broken("update of a spent digest");
  if (!bytes.empty() && EVP_DigestUpdate(ctx_of(ctx_), bytes.data(), bytes.size()) != 1)
    broken("digest update");
}

Sha256Digest Sha256::finish() {
  if (ctx_ == nullptr) broken("finish of a spent digest");
  Sha256Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_of(ctx_), out.data(), &length) != 1 || length != out.size())
    broken("digest final");
  EVP_MD_CTX_free(ctx_of(ctx_));
  ctx_ = nullptr;
  return out;
}

std::string Sha256::finish_hex() {
  return to_hex_lower(finish());
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.finish();
}

Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  Sha256 h;
  for (auto piece : pieces) h.update(piece);
  return h.finish();
}

std::string sha256_hex(std::string_view bytes) {
  return to_hex_lower(sha256(bytes));
}

} // namespace lm
