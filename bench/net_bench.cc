// Network client over loopback against in-process servers:
// - WebSocket receive of 64 KiB text messages versus a bare socket loop reading the same bytes;
// - HTTP/1.1 GET of a 16 MiB body versus libcurl fetching the same reply with its largest receive
//   buffer (512 KiB; its 16 KiB default would make curl the slow one and the figure meaningless).
// - making an HTTP client (its TLS settings and the built-in roots made once per process and
//   shared) versus making libcurl's client, an easy handle given the same roots (curl reads them
//   when it first connects).
// Prints the time ratio of each pair (goals: within 1.5x).
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "bench/ratio_report.h"
#include "lm-core/net/conn.h"
#include "lm-core/net/http.h"
#include "lm-core/net/websocket.h"

namespace {

using namespace lm::core::net;

constexpr std::size_t kMessageBytes = 64 * 1024;
constexpr std::size_t kBodyBytes = 16 * 1024 * 1024;
// The largest receive buffer libcurl takes (CURL_MAX_READ_SIZE).
constexpr long kCurlBufferBytes = 512 * 1024;

// A loopback listener whose accepted connections are served by `serve` on their own threads.
class Server {
public:
  template <class F> explicit Server(F serve) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve] {
      for (;;) {
        const int conn = accept(fd_, nullptr, nullptr);
        if (conn < 0 || stop_) {
          if (conn >= 0) close(conn);
          return;
        }
        std::thread([serve, conn] {
          serve(conn);
          close(conn);
        }).detach();
      }
    });
  }
  ~Server() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string read_head(int conn) {
  std::string head;
  char c;
  while (head.size() < 65536 && recv(conn, &c, 1, 0) == 1) {
    head += c;
    if (head.ends_with("\r\n\r\n")) break;
  }
  return head;
}

bool send_all(int conn, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = send(conn, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sixteen unmasked 64 KiB text frames, sent over and over until the client goes away.
const std::string& frame_block() {
  static const std::string block = [] {
    std::string frame = "\x81\x7f";
    for (int i = 7; i >= 0; --i)
      frame += static_cast<char>((std::uint64_t{kMessageBytes} >> (8 * i)) & 0xFF);
    frame += std::string(kMessageBytes, 'm');
    std::string out;
    for (int i = 0; i < 16; ++i) out += frame;
    return out;
  }();
  return block;
}

void stream_frames(int conn, bool handshake) {
  if (handshake) {
    const std::string head = read_head(conn);
    const std::size_t at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    const std::string key = head.substr(at + 19, 24);
    if (!send_all(
            conn,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " +
                websocket_accept(key) + "\r\n\r\n")) {
      return;
    }
  }
  while (send_all(conn, frame_block())) {
  }
}

void BM_WebSocketReceive64KiB(benchmark::State& state) {
  frame_block(); // built before the clock runs
  Server server([](int conn) { stream_frames(conn, true); });
  const HttpClient client;
  auto socket =
      connect_websocket(client, "ws://127.0.0.1:" + std::to_string(server.port()) + "/", {});
  if (!socket) {
    state.SkipWithError(socket.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    RecvOutcome outcome = socket->recv_text();
    if (outcome.kind != RecvOutcome::Kind::kText || outcome.text.size() != kMessageBytes) {
      state.SkipWithError("unexpected outcome");
      break;
    }
    benchmark::DoNotOptimize(outcome.text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_WebSocketReceive64KiB)->UseRealTime()->Repetitions(5);

// The same byte stream read by a plain recv loop into a reused buffer, one frame per iteration.
void BM_BareSocketReceive64KiB(benchmark::State& state) {
  frame_block();
  Server server([](int conn) { stream_frames(conn, false); });
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buffer(kMessageBytes + 10, '\0');
  for (auto _ : state) {
    std::size_t have = 0;
    while (have < buffer.size()) {
      const ssize_t n = recv(fd, buffer.data() + have, buffer.size() - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMessageBytes));
}
BENCHMARK(BM_BareSocketReceive64KiB)->UseRealTime()->Repetitions(5);

const std::string& http_reply() {
  static const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n" +
      std::string(kBodyBytes, 'b');
  return reply;
}

void serve_body(int conn) {
  read_head(conn);
  send_all(conn, http_reply());
}

void BM_HttpGet16MiB(benchmark::State& state) {
  http_reply(); // built before the clock runs
  Server server(serve_body);
  const HttpClient client;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/body";
  for (auto _ : state) {
    auto response = request(client, url, HttpRequest(HttpMethod::kGet));
    if (!response || response->body.size() != kBodyBytes) {
      state.SkipWithError(response ? "short body" : response.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(response->body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_HttpGet16MiB)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// libcurl with a fresh handle per fetch (as the curl tool does), collecting the body in memory.
void BM_CurlGet16MiB(benchmark::State& state) {
  http_reply();
  Server server(serve_body);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/body";
  for (auto _ : state) {
    std::string body;
    body.reserve(kBodyBytes);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kCurlBufferBytes);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK || body.size() != kBodyBytes) {
      state.SkipWithError("curl fetch failed");
      break;
    }
    benchmark::DoNotOptimize(body.data());
  }
  curl_global_cleanup();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodyBytes));
}
BENCHMARK(BM_CurlGet16MiB)->UseRealTime()->MinTime(1.0)->Unit(benchmark::kMillisecond);

// Making a client: the built-in roots are decoded once per process and shared by every client.
void BM_HttpClientCreate(benchmark::State& state) {
  { const HttpClient warm; } // the one decoding of the roots, before the clock runs
  for (auto _ : state) {
    const HttpClient client;
    benchmark::DoNotOptimize(&client);
  }
}
BENCHMARK(BM_HttpClientCreate)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The peer: libcurl's client for the same job, an easy handle made and given the same roots (as a
// blob: curl keeps it and decodes it at its first connection), then cleaned up.
void BM_CurlHandleCreate(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string& pem = builtin_roots_pem();
  curl_blob roots{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  for (auto _ : state) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &roots);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
    benchmark::DoNotOptimize(curl);
    curl_easy_cleanup(curl);
  }
  curl_global_cleanup();
}
BENCHMARK(BM_CurlHandleCreate)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  // The benchmarks run in turns, and the receive pair five times each, compared by its least
  // disturbed run: a run of each alone, half a second of a socket loop on a shared machine,
  // swung by half either way.
  return lm::bench::run_benchmarks(
      argc, argv,
      [](const lm::bench::RecordingReporter& r) {
        lm::bench::print_ratio(r, "BM_WebSocketReceive64KiB/repeats:5/real_time",
                               "BM_BareSocketReceive64KiB/repeats:5/real_time", 1.5);
        lm::bench::print_ratio(r, "BM_HttpGet16MiB/min_time:1.000/real_time",
                               "BM_CurlGet16MiB/min_time:1.000/real_time", 1.5);
        lm::bench::print_ratio(r, "BM_HttpClientCreate/real_time", "BM_CurlHandleCreate/real_time",
                               1.5);
      },
      {"--benchmark_enable_random_interleaving=true"});
}
