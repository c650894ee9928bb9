// The client record with its fixed settings and shared TLS configuration, and its connections:
// TCP tried address by address within a connect time-out, optionally TLS 1.2/1.3 on top,
// verified against the roots built into the program.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "lm-core/net/byte_stream.h"
#include "lm-core/net/core_error.h"
#include "lm-core/net/url.h"

namespace lm::core::net {

// The shared TLS client configuration: TLS 1.3 and 1.2, peers verified against the roots built
// into the program (and the extra anchors, if any) only, SNI on, no ALPN, no client certificate.
class TlsConfig;

// Builds one; fails with CoreError::Crypto when `extra_trust_anchors_pem` is not empty and holds no
// certificate. HttpClient makes its own; this is for callers of open_stream.
[[nodiscard]] CoreResult<std::shared_ptr<const TlsConfig>> make_tls_config(
    std::string_view extra_trust_anchors_pem);

// Fixed settings of every client.
struct HttpClientSettings {
  std::string user_agent = "loamstead-cli/0.1.0";
  std::chrono::milliseconds connect_timeout{15'000};    // per resolved address
  std::chrono::milliseconds request_timeout{30'000};    // socket time-outs of request()
  std::chrono::milliseconds websocket_timeout{120'000}; // socket time-outs of a WebSocket
  std::uint64_t max_response_bytes = 16u << 20;  // response body, as received
  std::uint64_t max_frame_bytes = 64u << 20;     // one received WebSocket frame's payload
  std::uint64_t max_message_bytes = 64u << 20;   // one assembled WebSocket message
};

struct HttpClientOptions {
  // PEM certificates trusted beside the built-in roots. Only tests and local end-to-end runs
  // against a test CA set this; nothing the page can reach does.
  std::string extra_trust_anchors_pem{};
  // Replaces the TCP/TLS transport (scripted streams in tests).
  std::shared_ptr<Transport> transport{};
};

// Immutable after construction; cheap to copy (the TLS configuration and the transport are shared
// by reference count). Thread rule: any thread, concurrently.
class HttpClient {
 public:
  // The default settings and the built-in roots. Stops the program if the TLS library refuses
  // the configuration or the built-in roots do not load (a broken build, not a run-time fault).
  HttpClient();
  // As above with an extra trust anchor or another transport. Fails with CoreError::Crypto when
  // the extra PEM text holds no readable certificate.
  [[nodiscard]] static CoreResult<HttpClient> create(HttpClientOptions options);

  const HttpClientSettings& settings() const { return settings_; }
  Transport& transport() const { return *transport_; }

 private:
  HttpClient(HttpClientSettings settings, std::shared_ptr<Transport> transport)
      : settings_(std::move(settings)), transport_(std::move(transport)) {}

  HttpClientSettings settings_;
  std::shared_ptr<Transport> transport_;
};


struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string to_string() const;  // "127.0.0.1:80", "[::1]:80"
};

// An address literal (IPv4 or IPv6) as its one address without a lookup; else the system
// resolver's addresses in its order. Failures carry the resolver's text.
[[nodiscard]] IoResult<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port);

// Connects to the addresses in order, each within `timeout`; the first that connects wins. With
// every attempt failed, the last attempt's error; with no address, kOther "no addresses resolved".
[[nodiscard]] IoResult<UniqueFd> connect_first(const std::vector<SocketAddress>& addresses,
                                               std::chrono::milliseconds timeout);

// One connection: plain TCP, or TLS over TCP. The TLS handshake runs on the first read, write or
// flush, so a certificate failure shows there, not in open_stream.
class NetStream final : public ByteStream {
 public:
  ~NetStream() override;
  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  IoResult<std::size_t> write(std::span<const std::uint8_t> data) override;
  IoResult<void> flush() override;
  IoResult<void> set_read_timeout(std::chrono::nanoseconds timeout) override;
  bool is_tls() const override { return tls_ != nullptr; }
  int poll_fd() const override { return fd_.get(); }
  void set_read_now(bool on) override;

  struct TlsState;

 protected:
  IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override;
  bool has_buffered_record() const override;

 private:
  friend CoreResult<std::unique_ptr<NetStream>> open_stream(const std::shared_ptr<const TlsConfig>&,
                                                            const ParsedUrl&, std::chrono::milliseconds,
                                                            std::chrono::milliseconds);
  NetStream(UniqueFd fd, std::unique_ptr<TlsState> tls);

  UniqueFd fd_;
  std::unique_ptr<TlsState> tls_;
  int recv_flags_ = 0;  // MSG_DONTWAIT while reads are set to take only what has arrived
};

// Resolves, connects, sets both socket time-outs to `io_timeout` and TCP_NODELAY (failures of
// these settings are ignored), then for a TLS URL prepares the TLS state: a DNS host is sent as
// SNI and matched against the certificate, an IP literal is matched against its IP addresses
// without SNI, anything else fails with "invalid dns name". Every failure is
// CoreError::Unreachable with the host as target.
[[nodiscard]] CoreResult<std::unique_ptr<NetStream>> open_stream(
    const std::shared_ptr<const TlsConfig>& tls_config, const ParsedUrl& url,
    std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout);

// Whether `host` is a DNS name TLS can verify: ASCII labels of letters, digits, "-" and "_",
// 1 to 63 bytes each, 253 at most in all, not all digits in the last label.
bool is_valid_dns_name(std::string_view host);

}  // namespace lm::core::net
