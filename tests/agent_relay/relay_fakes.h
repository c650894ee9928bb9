// Fakes for the relay worker tests: a clock whose sleeps only move its own time, and a transport
// that plays the API's ticket endpoint and the relay's WebSocket handshake from a script.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lm-core/net/websocket.h"
#include "platform/clock.h"
#include "tests/support/scripted_stream.h"

namespace lm::test {

// sleep_for() returns at once and advances the clock; `on_sleep` sees every sleep.
class FakeClock final : public platform::Clock {
public:
  std::int64_t now_unix_ms() override { return 1'700'000'000'000 + elapsed_ms(); }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(elapsed_ms()));
  }
  void sleep_for(std::chrono::milliseconds duration) override {
    {
      std::lock_guard lock(mutex_);
      elapsed_ += duration;
      sleeps_.push_back(duration);
    }
    if (on_sleep) on_sleep(duration);
  }
  std::int64_t elapsed_ms() const {
    std::lock_guard lock(mutex_);
    return elapsed_.count();
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  std::function<void(std::chrono::milliseconds)> on_sleep;

private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds elapsed_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// One connection the fake transport was asked for.
struct FakeConnect {
  core::net::ParsedUrl url;
  std::int64_t at_ms = 0; // the clock's time then
  std::shared_ptr<Script> script;
};

// What the fake does with a connection: refuse it, answer an HTTP request with `http_reply`
// (raw bytes), or answer a WebSocket handshake.
struct FakeAnswer {
  enum class Kind { kRefuse, kHttp, kWebSocket } kind = Kind::kRefuse;
  std::string http_reply;
};

inline std::string http_reply(int status, std::string_view body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

class FakeRelayTransport final : public core::net::Transport {
public:
  FakeRelayTransport(platform::Clock& clock,
                     std::function<FakeAnswer(const core::net::ParsedUrl&, int index)> decide)
      : clock_(clock), decide_(std::move(decide)) {}

  core::net::CoreResult<std::unique_ptr<core::net::ByteStream>>
  connect(const core::net::ParsedUrl& url, std::chrono::milliseconds,
          std::chrono::milliseconds) override {
    auto script = std::make_shared<Script>();
    int index = 0;
    {
      std::lock_guard lock(mutex_);
      index = static_cast<int>(connects_.size());
      connects_.push_back({url, clock_.now_unix_ms() - 1'700'000'000'000, script});
    }
    FakeAnswer answer = decide_(url, index);
    switch (answer.kind) {
    case FakeAnswer::Kind::kRefuse:
      return core::net::core_fail(core::net::CoreError::unreachable(
          url.host, core::net::IoError::from_errno(111 /* ECONNREFUSED */)));
    case FakeAnswer::Kind::kHttp:
      script->send(answer.http_reply);
      break;
    case FakeAnswer::Kind::kWebSocket:
      script->on_write = [answered = false](Script& s) mutable {
        if (answered || s.written.find("\r\n\r\n") == std::string::npos) return;
        answered = true;
        const std::string marker = "Sec-WebSocket-Key: ";
        const auto at = s.written.find(marker);
        const std::string key = s.written.substr(at + marker.size(), 24);
        s.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: " +
               core::net::websocket_accept(key) + "\r\n\r\n");
      };
      break;
    }
    return std::unique_ptr<core::net::ByteStream>(std::make_unique<ScriptedStream>(script));
  }

  std::vector<FakeConnect> connects() const {
    std::lock_guard lock(mutex_);
    return connects_;
  }

private:
  platform::Clock& clock_;
  std::function<FakeAnswer(const core::net::ParsedUrl&, int)> decide_;
  mutable std::mutex mutex_;
  std::vector<FakeConnect> connects_;
};

} // namespace lm::test
