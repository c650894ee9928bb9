#include "loamstead-rdp-crypto/pq/hash.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace lm::rdp_crypto::pq {
namespace {

[[noreturn]] void die(const char* what) {
  (void)std::fprintf(stderr, "rdp-crypto: OpenSSL %s failed\n", what);
  std::abort();
}

// Fetched once per process: an implicit fetch on every init costs more than a short hash.
const EVP_MD* fetched(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) die(name);
  return md;
}

struct CtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

void run(const EVP_MD* md, Pieces input, std::span<std::uint8_t> out, bool xof) {
  std::unique_ptr<EVP_MD_CTX, CtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) die("digest init");
  for (auto piece : input) {
    if (!piece.empty() && EVP_DigestUpdate(ctx.get(), piece.data(), piece.size()) != 1)
      die("digest update");
  }
  int ok = xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out.size())
               : EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
  if (ok != 1) die("digest final");
}

} // namespace

void sha3_256(Pieces input, std::span<std::uint8_t, 32> out) {
  static const EVP_MD* md = fetched("SHA3-256");
  run(md, input, out, false);
}

void sha3_512(Pieces input, std::span<std::uint8_t, 64> out) {
  static const EVP_MD* md = fetched("SHA3-512");
  run(md, input, out, false);
}

XofReader::XofReader(Kind kind) : ctx_(EVP_MD_CTX_new()) {
  static const EVP_MD* shake128 = fetched("SHAKE128");
  static const EVP_MD* shake256 = fetched("SHAKE256");
  md_ = kind == Kind::kShake128 ? shake128 : shake256;
  if (ctx_ == nullptr) die("digest context");
}

XofReader::~XofReader() {
  EVP_MD_CTX_free(ctx_);
}

void XofReader::read(Pieces input, std::span<std::uint8_t> out) {
  if (EVP_DigestInit_ex2(ctx_, md_, nullptr) != 1) die("digest init");
  for (auto piece : input) {
    if (!piece.empty() && EVP_DigestUpdate(ctx_, piece.data(), piece.size()) != 1)
      die("digest update");
  }
  if (EVP_DigestFinalXOF(ctx_, out.data(), out.size()) != 1) die("digest final");
}

void shake256(Pieces input, std::span<std::uint8_t> out) {
  static const EVP_MD* md = fetched("SHAKE256");
  run(md, input, out, true);
}

} // namespace lm::rdp_crypto::pq
