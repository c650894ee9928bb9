// TCP sockets: address resolution, connecting address by address within a time-out, and the
// socket options every connection gets.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "lm-core/net/byte_stream.h"

namespace lm::core::net {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  std::string to_string() const; // "127.0.0.1:80", "[::1]:80"
};

// An address literal (IPv4 or IPv6) as its one address without a lookup; else the system
// resolver's addresses in its order. Failures carry the resolver's text.
[[nodiscard]] IoResult<std::vector<SocketAddress>> resolve(const std::string& host,
                                                           std::uint16_t port);

// Connects to the addresses in order, each within `timeout`; the first that connects wins. With
// every attempt failed, the last attempt's error; with no address, kOther "no addresses resolved".
// Each attempt also ends at `limit`'s deadline or soon after its flag is set (kTimedOut).
[[nodiscard]] IoResult<UniqueFd> connect_first(const std::vector<SocketAddress>& addresses,
                                               std::chrono::milliseconds timeout,
                                               const WaitLimit& limit = {});

// Waits until `fd` is ready for `events` (poll events), at most `timeout` and within `limit`:
// 0 when ready, EAGAIN when `timeout` ran out, ETIMEDOUT at the limit's deadline or once its
// flag is set, or the poll's errno.
int wait_ready(int fd, short events, std::chrono::milliseconds timeout, const WaitLimit& limit);

// Whether `host` is an IPv4 or IPv6 address literal.
bool is_ip_literal(const std::string& host);

timeval to_timeval(std::chrono::milliseconds ms);

// Both socket time-outs to `io_timeout` and TCP_NODELAY; failures are ignored.
void set_socket_options(int fd, std::chrono::milliseconds io_timeout);

} // namespace lm::core::net
