// Move-only holder of secret text or bytes that wipes its storage when it goes.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace lm {

// Overwrites memory in a way the compiler may not elide.
inline void wipe(void* data, std::size_t size) {
  if (size != 0) explicit_bzero(data, size);
}
inline void wipe(std::string& s) {
  // Wipe the whole buffer, not only size(): earlier contents may sit past the end. A moved-from
  // string is wiped on purpose: its short-string buffer still holds the bytes that were moved.
  s.resize(s.capacity()); // NOLINT(clang-analyzer-cplusplus.Move): valid after a move, see above
  wipe(s.data(), s.size());
  s.clear();
}

class Secret {
public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const std::uint8_t* data, std::size_t size)
      : value_(reinterpret_cast<const char*>(data), size) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& other) noexcept : value_(std::move(other.value_)) { other.value_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      wipe(value_);
      value_ = std::move(other.value_);
      other.value_.clear();
    }
    return *this;
  }
  ~Secret() { wipe(value_); }

  std::string_view view() const { return value_; }
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(value_.data()), value_.size()};
  }
  std::size_t size() const { return value_.size(); }
  bool empty() const { return value_.empty(); }
  // Mutable access for filling in place (decoders write here).
  std::string& mutable_value() { return value_; }

private:
  std::string value_;
};

} // namespace lm
