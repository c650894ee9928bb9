// SHA-256 (OpenSSL), whole or streamed. The hash cannot fail on its input; OpenSSL fails only
// when memory runs out or its default provider is missing, and then the process is broken: these
// functions report that on stderr and abort (never a zero or partial digest).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace lm {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256. Move-only; spent by finish().
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes) {
    update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  }
  void update(const void* data, std::size_t size) {
    update({static_cast<const std::uint8_t*>(data), size});
  }
  Sha256Digest finish();
  // The digest as 64 lower-case hex digits.
  std::string finish_hex();

private:
  void* ctx_; // EVP_MD_CTX
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view bytes);
// The digest of the pieces' concatenation.
Sha256Digest sha256(std::initializer_list<std::span<const std::uint8_t>> pieces);
// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

} // namespace lm
