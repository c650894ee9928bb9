#include "tests/device_factor/p256_check.h"

#include <cstdio>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/json/json.h"
#include "src/device_factor/base64url.h"

namespace lm::test {

std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool verify_with_jwk(std::string_view jwk, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature, std::string* why) {
  auto say = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  auto parsed = json::parse_strict(jwk);
  if (!parsed || !parsed->is_object()) return say("JWK is not a JSON object");
  auto x = device_factor::base64url_decode((*parsed)["x"].get<std::string>());
  auto y = device_factor::base64url_decode((*parsed)["y"].get<std::string>());
  if (!x || !y || x->size() != 32 || y->size() != 32)
    return say("JWK coordinates are not 32 bytes");
  if (signature.size() != 64) return say("signature is not 64 bytes");

  std::vector<std::uint8_t> point{0x04};
  point.insert(point.end(), x->begin(), x->end());
  point.insert(point.end(), y->begin(), y->end());
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  bool built = EVP_PKEY_fromdata_init(from) == 1 &&
               EVP_PKEY_fromdata(from, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(from);
  if (!built) return say("OpenSSL refuses the JWK point");

  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(signature.data(), 32, nullptr),
                 BN_bin2bn(signature.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  int der_length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  int verdict = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1
                    ? EVP_DigestVerify(md, der, static_cast<std::size_t>(der_length),
                                       message.data(), message.size())
                    : -1;
  EVP_MD_CTX_free(md);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  if (verdict != 1) return say("OpenSSL does not verify the signature");
  return true;
}

std::vector<std::uint8_t> pkcs8_public_point(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return {};
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) return {};
  std::vector<std::uint8_t> out(65);
  std::size_t length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(),
                                      &length) != 1) {
    length = 0;
  }
  EVP_PKEY_free(key);
  out.resize(length);
  return out;
}

std::string openssl_p256_scalar(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (info == nullptr) return {};
  bool whole = p == der.data() + der.size();
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  std::string out;
  char group[64] = {};
  std::size_t group_length = 0;
  BIGNUM* d = nullptr;
  BIGNUM* order = nullptr;
  if (whole && key != nullptr && EVP_PKEY_is_a(key, "EC") &&
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                     &group_length) == 1 &&
      std::string_view(group, group_length) == "prime256v1" &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 &&
      BN_hex2bn(&order, "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551") != 0 &&
      !BN_is_zero(d) && BN_cmp(d, order) < 0) {
    std::vector<std::uint8_t> bytes(32);
    if (BN_bn2binpad(d, bytes.data(), 32) == 32) out = hex(bytes);
  }
  BN_free(order);
  BN_clear_free(d);
  EVP_PKEY_free(key);
  return out;
}

std::vector<std::uint8_t> foreign_pkcs8(std::string_view kind) {
  EVP_PKEY* key =
      kind == "P-384" ? EVP_EC_gen("secp384r1") : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return {};
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::vector<std::uint8_t> out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

} // namespace lm::test
