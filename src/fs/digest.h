// SHA-256 as lowercase hex, the exact comparison of page-supplied digests, and the standard
// base64 of file bytes (strict when decoding).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lm::fs {

// Streaming SHA-256. Move-only.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as 64 lowercase hex digits; the object is spent afterwards.
  std::string final_hex();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// SHA-256 of `bytes` as 64 lowercase hex digits.
std::string sha256_hex(std::string_view bytes);

// Whether the page's digest equals ours: same length, then every byte compared without stopping
// at the first difference. Exact text: uppercase hex or padding does not match.
bool digest_matches(std::string_view supplied, std::string_view computed);

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// The same, appended to `out`.
void base64_append(std::string& out, std::string_view bytes);
// Standard alphabet; padding required and correct, no other character (no white space, no
// URL-safe letters), spare bits zero. "" decodes to no bytes. nullopt when any rule fails.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace lm::fs
