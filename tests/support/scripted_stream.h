// A scripted peer for the HTTP and WebSocket code: bytes (and errors) it sends, everything the
// client writes captured, and failure injection at the Nth operation (Beast's habit: loop N = 0,
// 1, ... until the exchange succeeds; each failure must come back as an error value).
// Header-only so fuzz targets can use it without the test framework.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lm-core/net/byte_stream.h"

namespace lm::test {

struct Script {
  struct Step {
    std::string bytes;
    std::optional<core::net::IoError> error; // returned by one read instead of bytes
    std::size_t taken = 0;                   // bytes of `bytes` already read
  };

  // What the peer sends, in order; a read takes from the front. Empty: the end of the stream.
  std::deque<Step> incoming;
  std::size_t max_read = std::numeric_limits<std::size_t>::max(); // bytes per read at most
  std::string written;                                            // everything the client wrote
  // Called after every accepted write, e.g. to answer a handshake built from a random key.
  std::function<void(Script&)> on_write;
  // The operation (read, write or flush, counted from 0) that fails with `failure`; -1: none.
  long fail_at = -1;
  core::net::IoError failure =
      core::net::IoError::make(core::net::IoErrorKind::kConnectionReset, "scripted failure");
  long operations = 0;
  bool tls = false;
  int flushes = 0;
  std::vector<std::chrono::nanoseconds> read_timeouts;
  int connects = 0; // streams handed out by ScriptedTransport

  Script& send(std::string bytes) {
    incoming.push_back({std::move(bytes), std::nullopt});
    return *this;
  }
  Script& send_error(core::net::IoError error) {
    incoming.push_back({{}, std::move(error)});
    return *this;
  }
  Script& send_time_out() {
    return send_error(core::net::IoError{core::net::IoErrorKind::kWouldBlock,
                                         "Resource temporarily unavailable (os error 11)", 11});
  }
  // Bytes sent but not read by the client yet.
  std::string unread() const {
    std::string out;
    for (const auto& step : incoming) out.append(step.bytes, step.taken);
    return out;
  }
};

class ScriptedStream final : public core::net::ByteStream {
public:
  explicit ScriptedStream(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  core::net::IoResult<std::size_t> read_some(std::span<std::uint8_t> out) override {
    if (auto failed = injected()) return core::net::io_fail(*failed);
    auto& incoming = script_->incoming;
    while (!incoming.empty() && !incoming.front().error &&
           incoming.front().taken == incoming.front().bytes.size()) {
      incoming.pop_front();
    }
    if (incoming.empty()) return 0;
    if (incoming.front().error) {
      auto error = *incoming.front().error;
      incoming.pop_front();
      return core::net::io_fail(std::move(error));
    }
    Script::Step& step = incoming.front();
    const std::size_t n = std::min({out.size(), script_->max_read, step.bytes.size() - step.taken});
    std::copy_n(step.bytes.begin() + static_cast<std::ptrdiff_t>(step.taken), n, out.begin());
    step.taken += n;
    return n;
  }

  core::net::IoResult<std::size_t> write(std::span<const std::uint8_t> data) override {
    if (auto failed = injected()) return core::net::io_fail(*failed);
    script_->written.append(reinterpret_cast<const char*>(data.data()), data.size());
    if (script_->on_write) script_->on_write(*script_);
    return data.size();
  }

  core::net::IoResult<void> flush() override {
    if (auto failed = injected()) return core::net::io_fail(*failed);
    ++script_->flushes;
    return {};
  }

  core::net::IoResult<void> set_read_timeout(std::chrono::nanoseconds timeout) override {
    if (timeout.count() <= 0) {
      return core::net::io_fail(core::net::IoError::make(core::net::IoErrorKind::kInvalidInput,
                                                         "cannot set a 0 duration timeout"));
    }
    script_->read_timeouts.push_back(timeout);
    return {};
  }

  bool is_tls() const override { return script_->tls; }

private:
  std::optional<core::net::IoError> injected() {
    if (script_->operations++ == script_->fail_at) return script_->failure;
    return std::nullopt;
  }

  std::shared_ptr<Script> script_;
};

// Hands out one ScriptedStream over the same script per connect; can refuse to connect.
class ScriptedTransport final : public core::net::Transport {
public:
  explicit ScriptedTransport(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  core::net::CoreResult<std::unique_ptr<core::net::ByteStream>>
  connect(const core::net::ParsedUrl& url, std::chrono::milliseconds,
          std::chrono::milliseconds) override {
    ++script_->connects;
    last_url = url;
    if (refuse) {
      return core::net::core_fail(core::net::CoreError::unreachable(
          url.host, core::net::IoError::from_errno(111 /* ECONNREFUSED */)));
    }
    return std::unique_ptr<core::net::ByteStream>(std::make_unique<ScriptedStream>(script_));
  }

  bool refuse = false;
  std::optional<core::net::ParsedUrl> last_url;

private:
  std::shared_ptr<Script> script_;
};

} // namespace lm::test
