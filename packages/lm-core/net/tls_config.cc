#include "lm-core/net/internal/tls_config.h"

#include <cstdio>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "lm-core/net/conn.h"

namespace lm::core::net {

// ---- the shared TLS configuration ----

namespace {

// Frees a list of certificates (each holds one reference).
struct CertificatesFree {
  void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
};
using Certificates = std::unique_ptr<STACK_OF(X509), CertificatesFree>;

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// Every certificate of `pem`, in order; an empty list when none reads.
Certificates read_pem_certificates(std::string_view pem) {
  Certificates certs(sk_X509_new_null());
  if (certs == nullptr) return certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (sk_X509_push(certs.get(), cert) <= 0) X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error(); // the end of the text reads as a "no start line" error
  return certs;
}

// Adds every certificate of `certs` to `store` (the store takes its own references); how many.
int add_certificates(X509_STORE* store, const STACK_OF(X509) * certs) {
  int added = 0;
  for (int i = 0; i < sk_X509_num(certs); ++i) {
    if (X509_STORE_add_cert(store, sk_X509_value(certs, i)) == 1) ++added;
  }
  ERR_clear_error(); // a certificate listed twice in the bundle is not a failure
  return added;
}

// The built-in roots, decoded once per process.
const STACK_OF(X509) * builtin_roots() {
  static const Certificates roots = [] {
    Certificates all(sk_X509_new_null());
    if (all == nullptr) return all;
    for (std::string_view pem : internal::builtin_root_pems()) {
      Certificates one = read_pem_certificates(pem);
      while (sk_X509_num(one.get()) > 0) {
        X509* cert = sk_X509_shift(one.get());
        if (sk_X509_push(all.get(), cert) <= 0) X509_free(cert);
      }
    }
    return all;
  }();
  return roots.get();
}

// A new store holding the built-in roots; null when none loads.
Store new_builtin_store() {
  Store store(X509_STORE_new());
  if (store == nullptr || add_certificates(store.get(), builtin_roots()) == 0) return nullptr;
  return store;
}

// The one store of the built-in roots that every client without an extra anchor shares. It is
// never modified after this first call, which is what lets OpenSSL verify against it from many
// connections on many threads at once. Null when the roots do not load (a broken build).
X509_STORE* shared_builtin_store() {
  static const Store store = new_builtin_store();
  return store.get();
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
  if (extra_pem.empty()) {
    X509_STORE* shared = shared_builtin_store();
    if (shared == nullptr)
      return core_fail(CoreError::crypto("tls context: no built-in root certificate loaded"));
    SSL_CTX_set1_cert_store(ctx, shared); // one more reference; the context never adds to it
    return config;
  }
  // An extra anchor needs a store of its own; the roots in it are the decoded ones, shared.
  Store store = new_builtin_store();
  if (store == nullptr)
    return core_fail(CoreError::crypto("tls context: no built-in root certificate loaded"));
  Certificates extra = read_pem_certificates(extra_pem);
  if (add_certificates(store.get(), extra.get()) == 0) {
    return core_fail(CoreError::crypto("extra trust anchor: no certificate in the PEM text"));
  }
  SSL_CTX_set_cert_store(ctx, store.release()); // the context owns this one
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
