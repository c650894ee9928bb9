#include "lm-core/net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

namespace lm::core::net {

// ---- descriptors and addresses ----

std::string SocketAddress::to_string() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
  inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

namespace {

bool parse_ip_literal(const std::string& host, std::uint16_t port, SocketAddress& out) {
  sockaddr_in in{};
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    std::memcpy(&out.storage, &in, sizeof in);
    out.length = sizeof in;
    return true;
  }
  sockaddr_in6 in6{};
  if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    std::memcpy(&out.storage, &in6, sizeof in6);
    out.length = sizeof in6;
    return true;
  }
  return false;
}

// Waits for a non-blocking connect to finish within `timeout` and `limit`.
[[nodiscard]] IoResult<void> finish_connect(int fd, std::chrono::milliseconds timeout,
                                            const WaitLimit& limit) {
  for (;;) {
    const int waited = wait_ready(fd, POLLOUT, timeout, limit);
    if (waited == EAGAIN || waited == ETIMEDOUT) {
      return io_fail(IoError{IoErrorKind::kTimedOut, "connection timed out", ETIMEDOUT});
    }
    if (waited != 0) return io_fail(IoError::from_errno(waited));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return io_fail(IoError::from_errno(errno));
    if (err != 0) return io_fail(IoError::from_errno(err));
    return {};
  }
}

[[nodiscard]] IoResult<UniqueFd> connect_one(const SocketAddress& address,
                                             std::chrono::milliseconds timeout,
                                             const WaitLimit& limit) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return io_fail(IoError::from_errno(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) !=
      0) {
    if (errno != EINPROGRESS && errno != EINTR) return io_fail(IoError::from_errno(errno));
    auto done = finish_connect(fd.get(), timeout, limit);
    if (!done) return io_fail(std::move(done).error());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return io_fail(IoError::from_errno(errno));
  }
  return fd;
}

} // namespace

int wait_ready(int fd, short events, std::chrono::milliseconds timeout, const WaitLimit& limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto timeout_end = start + timeout;
  const bool deadline_first = limit.deadline && *limit.deadline < timeout_end;
  const auto end = deadline_first ? *limit.deadline : timeout_end;
  for (;;) {
    if (limit.abort != nullptr && limit.abort->load()) return ETIMEDOUT;
    const auto now = Clock::now();
    if (now >= end) return deadline_first ? ETIMEDOUT : EAGAIN;
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (limit.abort != nullptr) slice = std::min(slice, kAbortLook);
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(slice.count(), INT_MAX)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready > 0) return 0;
  }
}

bool is_ip_literal(const std::string& host) {
  SocketAddress ignored;
  return parse_ip_literal(host, 0, ignored);
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

void set_socket_options(int fd, std::chrono::milliseconds io_timeout) {
  // Failures are ignored: the stream works without them, only less promptly.
  const timeval tv = to_timeval(io_timeout);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

IoResult<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  SocketAddress literal;
  if (parse_ip_literal(host, port, literal)) return std::vector<SocketAddress>{literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return io_fail(IoError::from_errno(errno));
    return io_fail(IoError::make(IoErrorKind::kOther, gai_strerror(rc)));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    SocketAddress address;
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    out.push_back(address);
  }
  ::freeaddrinfo(list);
  return out;
}

IoResult<UniqueFd> connect_first(const std::vector<SocketAddress>& addresses,
                                 std::chrono::milliseconds timeout, const WaitLimit& limit) {
  IoError last = IoError::make(IoErrorKind::kOther, "no addresses resolved");
  for (const SocketAddress& address : addresses) {
    auto fd = connect_one(address, timeout, limit);
    if (fd) return fd;
    last = std::move(fd).error();
  }
  return io_fail(std::move(last));
}

} // namespace lm::core::net
