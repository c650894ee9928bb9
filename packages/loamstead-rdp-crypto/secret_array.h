// Fixed-size secret bytes that are wiped (libsodium's memzero, not optimised away) whenever the
// storage is released or overwritten by a move.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lm::rdp_crypto {

// Zeroes `size` bytes in a way the compiler does not drop as a dead store.
void wipe_bytes(void* bytes, std::size_t size);
// Whether two buffers of `size` bytes are equal, in a time that does not depend on where they
// differ.
bool equal_in_constant_time(const void* a, const void* b, std::size_t size);

template <std::size_t N> class SecretArray {
public:
  static constexpr std::size_t kSize = N;

  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }
  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  // A move copies and wipes the source, so no stale copy is left behind in the moved-from object.
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~SecretArray() { wipe(); }

  std::span<const std::uint8_t, N> bytes() const { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t* data() { return bytes_.data(); }
  void wipe() { wipe_bytes(bytes_.data(), N); }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return equal_in_constant_time(a.bytes_.data(), b.bytes_.data(), N);
  }

private:
  std::array<std::uint8_t, N> bytes_;
};

} // namespace lm::rdp_crypto
