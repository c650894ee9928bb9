// Relay round trip over loopback: from the relay sending "agent_job" to its "agent_done", through
// the real session, WebSocket and tool runner, with a fake tool that answers at once. The peer is
// the same tool started and waited for alone through the same launcher (the floor the session
// adds to), timed in the same iterations: each iteration runs the tool alone, then the job, so
// both see the same load on the machine and the relay's own part is the difference of each pair.
// The "chatty" variant has the relay send an ignored message every 2 ms. The relay's end sets
// TCP_NODELAY like the device's: without it, its small frames wait for the device's delayed ACK
// (Nagle), some 40 ms that are the peer's, not ours. Goals (medians): the chatty round trip
// within 2x of the tool alone; the silent one at most 5 ms above the tool alone.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "bench/ratio_report.h"
#include "lm-core/net/http_client.h"
#include "lm-core/net/websocket.h"
#include "lm-core/net/ws_frame.h"
#include "lm-relay/relay_session.h"
#include "lm-relay/websocket_relay_socket.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_services.h"
#include "platform/process_launcher.h"

namespace {

namespace net = lm::core::net;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToolOutput =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})";

// The folder of the fake tool, removed when the program ends.
const std::filesystem::path& bench_dir() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lm-relay-bench-" + std::to_string(::getpid()));
  return dir;
}

// A fake tool that prints one answer line and exits; its path goes into LOAMSTEAD_AGENT_CLAUDE_BIN.
std::filesystem::path write_fake_tool() {
  const auto& dir = bench_dir();
  std::filesystem::create_directories(dir);
  auto path = dir / "fake-claude";
  std::ofstream(path) << "#!/bin/sh\necho '" << kToolOutput << "'\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  ::setenv("LOAMSTEAD_AGENT_CLAUDE_BIN", path.c_str(), 1);
  return path;
}

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The relay's end of one connection: the handshake, unmasked text frames out, masked frames in.
class RelayEnd {
public:
  explicit RelayEnd(int fd) : fd_(fd) {}
  ~RelayEnd() { ::close(fd_); }

  bool handshake() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return false;
    }
    const std::string marker = "Sec-WebSocket-Key: ";
    const auto at = buffer_.find(marker);
    if (at == std::string::npos) return false;
    const std::string key = buffer_.substr(at + marker.size(), 24);
    buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    return send_all(
        fd_, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 net::websocket_accept(key) + "\r\n\r\n");
  }

  bool send_text(const std::string& text) {
    std::lock_guard lock(send_mutex_);
    std::string frame(1, '\x81');
    if (text.size() < 126) {
      frame += static_cast<char>(text.size());
    } else {
      frame += '\x7e';
      frame += static_cast<char>(text.size() >> 8);
      frame += static_cast<char>(text.size() & 0xff);
    }
    return send_all(fd_, frame + text);
  }

  // The next text the device sent; empty when the connection failed.
  std::string recv_text() {
    for (;;) {
      auto header = net::ws::decode_frame_header(
          {reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()});
      if (header && buffer_.size() >= header->header_bytes + header->length) {
        std::string payload = buffer_.substr(header->header_bytes, header->length);
        buffer_.erase(0, header->header_bytes + header->length);
        if (header->masked) {
          net::ws::apply_mask({reinterpret_cast<std::uint8_t*>(payload.data()), payload.size()},
                              header->mask);
        }
        if (header->opcode == net::ws::kText) return payload;
        continue;
      }
      if (!fill()) return {};
    }
  }

private:
  bool fill() {
    std::array<char, 65536> chunk{};
    ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n <= 0) return false;
    buffer_.append(chunk.data(), static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string buffer_;
  std::mutex send_mutex_;
};

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

double median_ms(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// The fake tool alone: started through the same launcher, its output read to the end, waited for;
// its time in milliseconds, or a negative figure when it could not be run.
double time_tool_alone(lm::platform::PosixProcessLauncher& launcher,
                       const std::filesystem::path& tool) {
  const auto began = Clock::now();
  auto child = launcher.spawn({tool.string(), {}, std::nullopt});
  if (!child) return -1;
  (*child)->close_stdin();
  auto out = (*child)->stdout_reader();
  std::array<char, 4096> buffer{};
  while (true) {
    auto got = out->read(buffer);
    if (!got || *got == 0) break;
  }
  auto status = (*child)->wait_for(std::chrono::milliseconds(5000));
  benchmark::DoNotOptimize(status);
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

void BM_RelayJobRoundTrip(benchmark::State& state) {
  const bool chatty = state.range(0) != 0;
  const auto tool = write_fake_tool();
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  if (listener < 0) return state.SkipWithError("no loopback listener");

  // The device: the real relay session over a real WebSocket, jobs on the process's runner.
  std::atomic<bool> stop{false};
  lm::platform::PosixProcessLauncher launcher;
  lm::platform::SystemClock clock;
  std::thread device([&] {
    net::HttpClient client;
    auto socket =
        net::connect_websocket(client, "ws://127.0.0.1:" + std::to_string(port) + "/relay", {});
    if (!socket || !socket->set_read_timeout(std::chrono::milliseconds(200))) return;
    lm::relay::WebSocketRelaySocket relay_socket(*socket);
    lm::relay::run_relay_session(
        relay_socket, stop,
        lm::relay::SessionContext{lm::relay::thread_job_starter(launcher, clock), clock,
                                  std::chrono::milliseconds(20)});
  });
  int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  RelayEnd relay(fd);
  if (fd < 0 || !relay.handshake()) {
    stop = true;
    device.join();
    return state.SkipWithError("handshake failed");
  }

  std::atomic<bool> chatting{chatty};
  std::thread chatter([&] {
    while (chatting.load()) {
      relay.send_text(R"({"v":1,"type":"no_device"})");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<double> jobs, alone, overhead;
  int n = 0;
  for (auto _ : state) {
    // The peer first, outside the iteration's time.
    const double tool_ms = time_tool_alone(launcher, tool);
    if (tool_ms < 0) {
      state.SkipWithError("the fake tool did not start");
      break;
    }
    const std::string id = "job-" + std::to_string(n++);
    const auto began = Clock::now();
    relay.send_text(R"({"v":1,"type":"agent_job","jobId":")" + id +
                    R"(","tool":"claude","prompt":"hi"})");
    for (;;) {
      std::string text = relay.recv_text();
      if (text.empty()) {
        state.SkipWithError("connection lost");
        break;
      }
      if (text.find("\"agent_done\"") != std::string::npos) break;
      if (text.find("\"agent_error\"") != std::string::npos) {
        state.SkipWithError(text.c_str());
        break;
      }
    }
    const double job_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    state.SetIterationTime(job_ms / 1000.0);
    jobs.push_back(job_ms);
    alone.push_back(tool_ms);
    overhead.push_back(job_ms - tool_ms);
  }
  state.counters["job_median_ms"] = median_ms(jobs);
  state.counters["tool_alone_median_ms"] = median_ms(alone);
  state.counters["relay_part_median_ms"] = median_ms(overhead);
  chatting = false;
  chatter.join();
  stop = true;
  device.join();
}
BENCHMARK(BM_RelayJobRoundTrip)
    ->ArgName("chatty")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(100);

} // namespace

int main(int argc, char** argv) {
  const int rc = lm::bench::run_benchmarks(argc, argv, [](const lm::bench::RecordingReporter& r) {
    const std::string chatty = "BM_RelayJobRoundTrip/chatty:1/iterations:100/manual_time:";
    const std::string silent = "BM_RelayJobRoundTrip/chatty:0/iterations:100/manual_time:";
    double job = 0, tool = 0, part = 0;
    if (r.figure(chatty + "job_median_ms", job) &&
        r.figure(chatty + "tool_alone_median_ms", tool) && tool > 0) {
      std::printf("chatty: job %.2f ms / tool alone %.2f ms = %.2fx (goal <= 2.00x: %s)\n", job,
                  tool, job / tool, job / tool <= 2.0 ? "met" : "missed");
    } else {
      std::printf("chatty round trip: not measured (goal <= 2.00x the tool alone)\n");
    }
    // A silent relay: the session must see the job's reports as they come, not after a read
    // time-out, so the round trip is the tool's own time plus a few milliseconds.
    if (r.figure(silent + "relay_part_median_ms", part) &&
        r.figure(silent + "tool_alone_median_ms", tool)) {
      std::printf("silent: job - tool alone = %.2f ms, median of pairs (tool alone %.2f ms; goal "
                  "<= 5.0 ms: %s)\n",
                  part, tool, part <= 5.0 ? "met" : "missed");
    } else {
      std::printf("silent round trip: not measured (goal <= 5.0 ms above the tool alone)\n");
    }
  });
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return rc;
}
