#include "platform/linux/internal/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lm::platform::internal {

std::string errno_text(std::string_view step) {
  return std::string(step) + ": " + std::strerror(errno);
}

int remaining_ms(Deadline deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

Result<void> wait_ready(int fd, short events, Deadline deadline, std::string_view step) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorCode::kIo, errno_text(step));
    if (n == 0) return fail(ErrorCode::kTimeout, std::string(step), ": no answer in time");
    return {};
  }
}

Result<void> send_all(int fd, std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      LM_TRY(wait_ready(fd, POLLOUT, deadline, "single instance: send"));
      continue;
    }
    if (n <= 0) return fail(ErrorCode::kIo, errno_text("single instance: send"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> receive_all(int fd, std::size_t limit, Deadline deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      LM_TRY(wait_ready(fd, POLLIN, deadline, "single instance: receive"));
      continue;
    }
    if (n < 0) return fail(ErrorCode::kIo, errno_text("single instance: receive"));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit)
      return fail(ErrorCode::kLimitExceeded, "single instance: answer too large");
  }
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

} // namespace lm::platform::internal
