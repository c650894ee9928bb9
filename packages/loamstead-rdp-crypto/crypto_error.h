// The error of the crypto package: eleven kinds, each with its fixed display text.
#pragma once

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

#include "base/result.h"

namespace lm::rdp_crypto {

class CryptoError {
public:
  // In declaration order; the numbering is part of the type.
  enum class Kind {
    kInvalidLength,      // expected, got
    kInvalidKeyEncoding, // text
    kInvalidCiphertext,
    kAeadFailure,
    kBadSignature,
    kUnsupportedAlgorithm, // text
    kNoCommonAlgorithms,
    kHandshakeState, // text
    kChainVerification,
    kSerialization,
    kOsRng,
  };

  static CryptoError invalid_length(std::size_t expected, std::size_t got);
  static CryptoError invalid_key_encoding(std::string text);
  static CryptoError unsupported_algorithm(std::string text);
  static CryptoError handshake_state(std::string text);
  // One of the kinds without a payload.
  static CryptoError plain(Kind kind);

  Kind kind() const { return kind_; }
  // "invalid key encoding: " followed by the text, "serialization failure", ...
  std::string display() const;
  // The house error: the display text under a coarse category.
  Error to_error() const;

  friend bool operator==(const CryptoError&, const CryptoError&) = default;

private:
  CryptoError(Kind kind, std::string text, std::size_t expected = 0, std::size_t got = 0)
      : kind_(kind), text_(std::move(text)), expected_(expected), got_(got) {}

  Kind kind_;
  std::string text_;
  std::size_t expected_;
  std::size_t got_;
};

template <class T> using CryptoResult = tl::expected<T, CryptoError>;

} // namespace lm::rdp_crypto
