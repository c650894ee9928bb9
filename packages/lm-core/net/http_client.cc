#include "lm-core/net/http_client.h"

#include <cstdio>
#include <cstdlib>

#include "lm-core/net/conn.h"
#include "lm-core/net/internal/tls_config.h"

namespace lm::core::net {

// ---- the client ----

namespace {

class NetTransport final : public Transport {
public:
  explicit NetTransport(std::shared_ptr<const TlsConfig> tls) : tls_(std::move(tls)) {}
  [[nodiscard]] CoreResult<std::unique_ptr<ByteStream>>
  connect(const ParsedUrl& url, std::chrono::milliseconds connect_timeout,
          std::chrono::milliseconds io_timeout) override {
    return connect_within(url, connect_timeout, io_timeout, {});
  }
  [[nodiscard]] CoreResult<std::unique_ptr<ByteStream>>
  connect_within(const ParsedUrl& url, std::chrono::milliseconds connect_timeout,
                 std::chrono::milliseconds io_timeout, const WaitLimit& limit) override {
    auto stream = open_stream(tls_, url, connect_timeout, io_timeout, limit);
    if (!stream) return core_fail(std::move(stream).error());
    return std::unique_ptr<ByteStream>(std::move(*stream));
  }

private:
  std::shared_ptr<const TlsConfig> tls_;
};

} // namespace

namespace {

// The TLS configuration of every client without an extra anchor: made once per process (making an
// OpenSSL context costs about a tenth of a millisecond) and immutable, so clients on any thread
// share it as they share the roots in it.
std::shared_ptr<const TlsConfig> default_tls_config() {
  static const std::shared_ptr<const TlsConfig> shared = [] {
    auto tls = TlsConfig::create({});
    if (!tls) {
      (void)std::fprintf(stderr,
                         "fatal: the cryptographic provider must support TLS 1.2 and 1.3 with the "
                         "built-in roots: %s\n",
                         tls.error().to_string().c_str());
      std::abort();
    }
    return std::move(*tls);
  }();
  return shared;
}

} // namespace

HttpClient::HttpClient() : transport_(std::make_shared<NetTransport>(default_tls_config())) {}

CoreResult<HttpClient> HttpClient::create(HttpClientOptions options) {
  HttpClientSettings settings = options.settings.value_or(HttpClientSettings{});
  if (options.transport != nullptr)
    return HttpClient(std::move(settings), std::move(options.transport));
  auto tls = TlsConfig::create(options.extra_trust_anchors_pem);
  if (!tls) return core_fail(std::move(tls).error());
  return HttpClient(std::move(settings), std::make_shared<NetTransport>(std::move(*tls)));
}

} // namespace lm::core::net
