// Independent checks with OpenSSL's own ECDSA: verifying r||s signatures against JWK text, and
// reading the public point of a PKCS#8 key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lm::test {

std::vector<std::uint8_t> unhex(std::string_view hex);
std::string hex(std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> bytes_of(std::string_view text);

// Whether the 64-byte r||s `signature` of SHA-256(`message`) verifies with OpenSSL against the
// JWK text. `why` receives the reason when it does not.
bool verify_with_jwk(std::string_view jwk, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature, std::string* why = nullptr);

// The uncompressed public point (65 bytes) of a PKCS#8 DER key as OpenSSL reads it, or empty.
std::vector<std::uint8_t> pkcs8_public_point(std::span<const std::uint8_t> der);

// The private scalar (64 hex digits) of a PKCS#8 DER key as OpenSSL's general key reader sees
// it, or empty when OpenSSL does not read it as one P-256 key with 1 <= d < n covering all of
// `der`.
std::string openssl_p256_scalar(std::span<const std::uint8_t> der);

// PKCS#8 DER of a fresh key of another kind ("P-384", "ED25519"), for refusal tests.
std::vector<std::uint8_t> foreign_pkcs8(std::string_view kind);

} // namespace lm::test
