// The shared TLS client configuration: TLS 1.2 and 1.3, peer verification against the built-in
// roots (plus any extra anchor), no client certificate, no ALPN.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "lm-core/net/core_error.h"

namespace lm::core::net {

class TlsConfig {
public:
  // The built-in roots, then every certificate of `extra_pem` when it is not empty. Fails with
  // CoreError::Crypto when the TLS library refuses or the extra text holds no certificate.
  [[nodiscard]] static CoreResult<std::shared_ptr<const TlsConfig>>
  create(std::string_view extra_pem);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Read-only after construction; OpenSSL allows SSL_new on one context from many threads.
  SSL_CTX* ctx() const { return ctx_; }

private:
  explicit TlsConfig(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

// The TLS library's reason for `err` (an ERR_get_error code), or "unknown TLS error" for 0.
std::string openssl_error_text(unsigned long err);

namespace internal {
// The PEM certificates embedded at build time from the system's CA bundle (one per element).
std::span<const std::string_view> builtin_root_pems();
} // namespace internal

} // namespace lm::core::net
