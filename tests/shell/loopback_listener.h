// A TCP listener on the loopback that writes down every connection it accepts and the first line
// sent on it (empty when nothing came: a preconnection), and answers "204 No Content": what a
// page's load reached of the port, whatever the load was.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace lm::test {

class LoopbackListener {
public:
  // `port` 0: one the system chooses.
  explicit LoopbackListener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  ~LoopbackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool listening() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }

  // One entry per accepted connection, in order: the first line it sent, without its line end.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string first;
      // Five seconds at most for the first line: a preconnection sends nothing, and a client on a
      // busy machine may take a while to send its first bytes.
      for (int waited = 0; waited < 5000 && first.find('\n') == std::string::npos;) {
        pollfd c{client, POLLIN, 0};
        if (::poll(&c, 1, 100) <= 0) {
          waited += 100;
          continue;
        }
        char buf[512];
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) break;
        first.append(buf, static_cast<std::size_t>(n));
        if (first.size() > 4096) break;
      }
      first = first.substr(0, first.find('\n'));
      if (!first.empty() && first.back() == '\r') first.pop_back();
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(first);
      }
      static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      (void)::send(client, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
      ::close(client);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

} // namespace lm::test
