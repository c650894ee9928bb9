// The client record: the fixed settings of every client and the transport its connections go
// through (TCP and TLS on the shared TLS configuration, or a scripted one in tests).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "lm-core/net/byte_stream.h"
#include "lm-core/net/core_error.h"

namespace lm::core::net {

// Fixed settings of every client.
struct HttpClientSettings {
  std::string user_agent = "loamstead-cli/0.1.0";
  std::chrono::milliseconds connect_timeout{15'000}; // per resolved address
  // request(): the socket time-outs, and the end of the whole exchange (connection included).
  std::chrono::milliseconds request_timeout{30'000};
  // A WebSocket's socket time-outs, and the end of the whole opening handshake.
  std::chrono::milliseconds websocket_timeout{120'000};
  std::uint64_t max_response_bytes = 16U << 20; // response body, as received
  std::uint64_t max_frame_bytes = 64U << 20;    // one received WebSocket frame's payload
  std::uint64_t max_message_bytes = 64U << 20;  // one assembled WebSocket message
};

struct HttpClientOptions {
  // PEM certificates trusted beside the built-in roots. Only tests and local end-to-end runs
  // against a test CA set this; nothing the page can reach does.
  std::string extra_trust_anchors_pem{};
  // Replaces the TCP/TLS transport (scripted streams in tests).
  std::shared_ptr<Transport> transport{};
  // Replaces the fixed settings (tests with shorter time-outs).
  std::optional<HttpClientSettings> settings{};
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

} // namespace lm::core::net
