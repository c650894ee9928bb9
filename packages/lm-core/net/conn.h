// Connections: TCP (lm-core/net/socket.h), optionally TLS 1.2/1.3 on top, verified against the
// roots built into the program. The client record is in lm-core/net/http_client.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "lm-core/net/byte_stream.h"
#include "lm-core/net/core_error.h"
#include "lm-core/net/socket.h"
#include "lm-core/net/url.h"

namespace lm::core::net {

// The shared TLS client configuration: TLS 1.3 and 1.2, peers verified against the roots built
// into the program (and the extra anchors, if any) only, SNI on, no ALPN, no client certificate.
class TlsConfig;

// Builds one; fails with CoreError::Crypto when `extra_trust_anchors_pem` is not empty and holds no
// certificate. HttpClient makes its own; this is for callers of open_stream.
[[nodiscard]] CoreResult<std::shared_ptr<const TlsConfig>>
make_tls_config(std::string_view extra_trust_anchors_pem);

// The PEM text of the built-in roots, one certificate after another, for a TLS stack other than
// ours that must trust exactly the same roots.
const std::string& builtin_roots_pem();

// One connection: plain TCP, or TLS over TCP. The TLS handshake runs on the first read, write or
// flush, so a certificate failure shows there, not in open_stream.
class NetStream final : public ByteStream {
public:
  ~NetStream() override;
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  [[nodiscard]] IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  [[nodiscard]] IoResult<void> flush() override;
  [[nodiscard]] IoResult<void> set_read_timeout(std::chrono::nanoseconds timeout) override;
  bool is_tls() const override { return tls_ != nullptr; }
  int poll_fd() const override { return fd_.get(); }
  void set_read_now(bool on) override;
  void set_write_now(bool on) override;
  void set_wait_limit(const WaitLimit& limit) override;

  struct TlsState;

protected:
  [[nodiscard]] IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  bool has_buffered_record() const override;

private:
  friend CoreResult<std::unique_ptr<NetStream>>
  open_stream(const std::shared_ptr<const TlsConfig>& /*tls_config*/, const ParsedUrl& /*url*/,
              std::chrono::milliseconds /*connect_timeout*/,
              std::chrono::milliseconds /*io_timeout*/, const WaitLimit& /*limit*/);
  NetStream(UniqueFd fd, std::unique_ptr<TlsState> tls, std::chrono::milliseconds io_timeout);

  UniqueFd fd_;
  std::unique_ptr<TlsState> tls_;
  int recv_flags_ = 0; // MSG_DONTWAIT while reads are set to take only what has arrived
  // What every wait of a plain stream keeps to (a TLS stream's socket layer keeps its own copy).
  struct Waits {
    WaitLimit limit;
    std::chrono::milliseconds read_timeout{0};
    std::chrono::milliseconds write_timeout{0};
    bool write_now = false;
  } waits_;
};

// Resolves, connects, sets both socket time-outs to `io_timeout` and TCP_NODELAY (failures of
// these settings are ignored), keeps the connection's waits within `limit` (the lookup excepted),
// then for a TLS URL prepares the TLS state: a DNS host is sent as
// SNI and matched against the certificate, an IP literal is matched against its IP addresses
// without SNI, anything else fails with "invalid dns name". Every failure is
// CoreError::Unreachable with the host as target.
[[nodiscard]] CoreResult<std::unique_ptr<NetStream>>
open_stream(const std::shared_ptr<const TlsConfig>& tls_config, const ParsedUrl& url,
            std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout,
            const WaitLimit& limit = {});

// Whether `host` is a DNS name TLS can verify: ASCII labels of letters, digits, "-" and "_",
// 1 to 63 bytes each, 253 at most in all, not all digits in the last label.
bool is_valid_dns_name(std::string_view host);

} // namespace lm::core::net
