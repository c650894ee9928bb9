#include "loamstead-rdp-crypto/crypto_error.h"

#include <utility>

namespace lm::rdp_crypto {

CryptoError CryptoError::invalid_length(std::size_t expected, std::size_t got) {
  return {Kind::kInvalidLength, {}, expected, got};
}
CryptoError CryptoError::invalid_key_encoding(std::string text) {
  return {Kind::kInvalidKeyEncoding, std::move(text)};
}
CryptoError CryptoError::unsupported_algorithm(std::string text) {
  return {Kind::kUnsupportedAlgorithm, std::move(text)};
}
CryptoError CryptoError::handshake_state(std::string text) {
  return {Kind::kHandshakeState, std::move(text)};
}
CryptoError CryptoError::plain(Kind kind) {
  return {kind, {}};
}

std::string CryptoError::display() const {
  switch (kind_) {
  case Kind::kInvalidLength:
    return "invalid input length: expected " + std::to_string(expected_) + ", got " +
           std::to_string(got_);
  case Kind::kInvalidKeyEncoding:
    return "invalid key encoding: " + text_;
  case Kind::kInvalidCiphertext:
    return "invalid ciphertext encoding";
  case Kind::kAeadFailure:
    return "aead authentication failure";
  case Kind::kBadSignature:
    return "signature verification failure";
  case Kind::kUnsupportedAlgorithm:
    return "unsupported algorithm id: " + text_;
  case Kind::kNoCommonAlgorithms:
    return "no mutually acceptable algorithm set";
  case Kind::kHandshakeState:
    return "handshake state error: " + text_;
  case Kind::kChainVerification:
    return "identity chain verification failure";
  case Kind::kSerialization:
    return "serialization failure";
  case Kind::kOsRng:
    return "os rng failure";
  }
  return "unknown crypto error";
}

Error CryptoError::to_error() const {
  return Error{kind_ == Kind::kOsRng ? ErrorCode::kUnavailable : ErrorCode::kCrypto, display()};
}

} // namespace lm::rdp_crypto
