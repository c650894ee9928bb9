#include "lm-core/net/internal/tls_config.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "lm-core/net/conn.h"

namespace lm::core::net {

// ---- the shared TLS configuration ----

namespace {

// Adds every certificate of `pem` to the store; returns how many.
int add_pem_certificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error(); // the end of the text reads as a "no start line" error
  return added;
}

} // namespace

std::string openssl_error_text(unsigned long err) {
  if (err == 0) return "unknown TLS error";
  const char* reason = ERR_reason_error_string(err);
  if (reason != nullptr) return reason;
  char buffer[256];
  ERR_error_string_n(err, buffer, sizeof buffer);
  return buffer;
}

CoreResult<std::shared_ptr<const TlsConfig>> TlsConfig::create(std::string_view extra_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr)
    return core_fail(CoreError::crypto("tls context: " + openssl_error_text(ERR_get_error())));
  std::shared_ptr<const TlsConfig> config(new TlsConfig(ctx));
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return core_fail(CoreError::crypto("tls context: " + openssl_error_text(ERR_get_error())));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Only the embedded roots (and the caller's extra anchor) are trusted: no default paths.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int builtin = 0;
  for (std::string_view pem : internal::builtin_root_pems())
    builtin += add_pem_certificates(store, pem);
  if (builtin == 0)
    return core_fail(CoreError::crypto("tls context: no built-in root certificate loaded"));
  if (!extra_pem.empty() && add_pem_certificates(store, extra_pem) == 0) {
    return core_fail(CoreError::crypto("extra trust anchor: no certificate in the PEM text"));
  }
  return config;
}

TlsConfig::~TlsConfig() {
  SSL_CTX_free(ctx_);
}

const std::string& builtin_roots_pem() {
  static const std::string text = [] {
    std::string out;
    for (std::string_view pem : internal::builtin_root_pems()) {
      out += pem;
      if (!out.empty() && out.back() != '\n') out += '\n';
    }
    return out;
  }();
  return text;
}

CoreResult<std::shared_ptr<const TlsConfig>>
make_tls_config(std::string_view extra_trust_anchors_pem) {
  return TlsConfig::create(extra_trust_anchors_pem);
}

} // namespace lm::core::net
