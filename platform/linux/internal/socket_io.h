// Unix-socket input and output for the single instance: every wait on a non-blocking socket is
// bounded by one overall deadline, so a peer that stalls costs at most the time left.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lm::platform::internal {

using Deadline = std::chrono::steady_clock::time_point;

// "<step>: <strerror(errno)>".
std::string errno_text(std::string_view step);

// The milliseconds left until `deadline` for poll(2): 0 once it has passed, at most a minute.
int remaining_ms(Deadline deadline);

// Waits until `fd` is ready for `events` or the deadline passes (kTimeout "<step>: no answer in
// time").
[[nodiscard]] Result<void> wait_ready(int fd, short events, Deadline deadline,
                                      std::string_view step);

// All of `bytes`, on a non-blocking socket, within the deadline.
[[nodiscard]] Result<void> send_all(int fd, std::string_view bytes, Deadline deadline);

// Until the peer's end of stream, on a non-blocking socket, within the deadline; more than
// `limit` bytes is kLimitExceeded.
[[nodiscard]] Result<std::string> receive_all(int fd, std::size_t limit, Deadline deadline);

// The address of the socket file at `path`, which must fit in sun_path.
sockaddr_un socket_address(const std::string& path);

} // namespace lm::platform::internal
