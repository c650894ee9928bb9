#include "lm-core/net/conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "lm-core/net/internal/tls_config.h"
#include "lm-core/net/tls_server_name.h"

namespace lm::core::net {

bool is_valid_dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  bool last_all_digits = false;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!digit && !letter && c != '-' && c != '_') return false;
      last_all_digits = last_all_digits && digit;
    }
    start = end + 1;
  }
  return !last_all_digits;
}

// ---- TLS over the socket ----

namespace {

// The socket as OpenSSL's transport. Our own BIO instead of BIO_s_socket: writes go through
// send(MSG_NOSIGNAL), so a peer that went away gives EPIPE instead of killing the process with
// SIGPIPE, and the errno of the failed call is kept for the caller's error kind.
struct SocketBio {
  int fd = -1;
  int recv_flags = 0;
  int last_errno = 0;
  bool eof = false;
  WaitLimit limit;
  std::chrono::milliseconds read_timeout{0};
  std::chrono::milliseconds write_timeout{0};
  bool write_now = false;
};

// Before a blocking transfer under a wait limit: waits for the socket itself, so the limit holds.
// 0, or the errno the transfer fails with.
int wait_within(int fd, short events, std::chrono::milliseconds timeout, const WaitLimit& limit) {
  if (!limit.active()) return 0;
  return wait_ready(fd, events, timeout, limit);
}

int bio_write(BIO* bio, const char* data, int len) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int flags = MSG_NOSIGNAL;
  if (state->write_now || state->limit.active()) flags |= MSG_DONTWAIT;
  if (!state->write_now) {
    if (const int err = wait_within(state->fd, POLLOUT, state->write_timeout, state->limit)) {
      state->last_errno = err;
      if (err == EAGAIN) BIO_set_retry_write(bio);
      return -1;
    }
  }
  for (;;) {
    const ssize_t n = ::send(state->fd, data, static_cast<std::size_t>(len), flags);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    state->last_errno = errno;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

int bio_read(BIO* bio, char* out, int len) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if ((state->recv_flags & MSG_DONTWAIT) == 0) {
    if (const int err = wait_within(state->fd, POLLIN, state->read_timeout, state->limit)) {
      state->last_errno = err;
      if (err == EAGAIN) BIO_set_retry_read(bio);
      return -1;
    }
  }
  for (;;) {
    const ssize_t n = ::recv(state->fd, out, static_cast<std::size_t>(len), state->recv_flags);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      state->eof = true;
      return 0;
    }
    if (errno == EINTR) continue;
    state->last_errno = errno;
    // A receive time-out: OpenSSL keeps its partial record and the read can resume later.
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

long bio_ctrl(BIO* bio, int cmd, long /*unused*/, void* /*unused*/) {
  auto* state = static_cast<SocketBio*>(BIO_get_data(bio));
  switch (cmd) {
  case BIO_CTRL_FLUSH:
    return 1;
  case BIO_CTRL_EOF:
    return state != nullptr && state->eof ? 1 : 0;
  default:
    return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* socket_bio_method() {
  // Built once and never freed; BIO_METHOD is immutable after set-up and shared by all threads.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lm-socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

} // namespace

struct NetStream::TlsState {
  std::shared_ptr<const TlsConfig> config; // keeps the context alive as long as the stream
  SocketBio bio_state;
  SSL* ssl = nullptr;

  ~TlsState() {
    // No SSL_shutdown: dropping a stream sends no close_notify.
    if (ssl != nullptr) SSL_free(ssl);
  }

  // Turns a failed SSL_read/SSL_write into an I/O error of the right kind.
  IoError error_of(int ret) const {
    const int code = SSL_get_error(ssl, ret);
    const unsigned long err = ERR_peek_last_error();
    switch (code) {
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      return IoError::from_errno(bio_state.last_errno != 0 ? bio_state.last_errno : EAGAIN);
    case SSL_ERROR_SYSCALL:
      if (bio_state.last_errno != 0) return IoError::from_errno(bio_state.last_errno);
      if (err == 0) {
        return IoError::make(IoErrorKind::kUnexpectedEof,
                             "tls: peer closed connection without sending TLS close_notify");
      }
      break;
    case SSL_ERROR_SSL:
      if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return IoError::make(IoErrorKind::kUnexpectedEof,
                             "tls: peer closed connection without sending TLS close_notify");
      }
      if (const long verify = SSL_get_verify_result(ssl); verify != X509_V_OK) {
        return IoError::make(IoErrorKind::kOther, std::string("tls: invalid peer certificate: ") +
                                                      X509_verify_cert_error_string(verify));
      }
      break;
    default:
      break;
    }
    return IoError::make(IoErrorKind::kOther, "tls: " + openssl_error_text(err));
  }
};

NetStream::NetStream(UniqueFd fd, std::unique_ptr<TlsState> tls,
                     std::chrono::milliseconds io_timeout)
    : fd_(std::move(fd)), tls_(std::move(tls)) {
  waits_.read_timeout = io_timeout;
  waits_.write_timeout = io_timeout;
  if (tls_ != nullptr) {
    tls_->bio_state.read_timeout = io_timeout;
    tls_->bio_state.write_timeout = io_timeout;
  }
}

NetStream::~NetStream() = default;

IoResult<std::size_t> NetStream::read_some(std::span<std::uint8_t> out) {
  const int len = static_cast<int>(std::min<std::size_t>(out.size(), INT_MAX));
  if (tls_ == nullptr) {
    if ((recv_flags_ & MSG_DONTWAIT) == 0) {
      if (const int err = wait_within(fd_.get(), POLLIN, waits_.read_timeout, waits_.limit))
        return io_fail(IoError::from_errno(err));
    }
    const ssize_t n = ::recv(fd_.get(), out.data(), static_cast<std::size_t>(len), recv_flags_);
    if (n < 0) return io_fail(IoError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }
  if (len == 0) return 0;
  ERR_clear_error();
  tls_->bio_state.last_errno = 0;
  const int n = SSL_read(tls_->ssl, out.data(), len);
  if (n > 0) return static_cast<std::size_t>(n);
  if (SSL_get_error(tls_->ssl, n) == SSL_ERROR_ZERO_RETURN) return 0; // close_notify received
  return io_fail(tls_->error_of(n));
}

void NetStream::set_read_now(bool on) {
  recv_flags_ = on ? MSG_DONTWAIT : 0;
  if (tls_ != nullptr) tls_->bio_state.recv_flags = recv_flags_;
}

void NetStream::set_write_now(bool on) {
  waits_.write_now = on;
  if (tls_ != nullptr) tls_->bio_state.write_now = on;
}

void NetStream::set_wait_limit(const WaitLimit& limit) {
  waits_.limit = limit;
  if (tls_ != nullptr) tls_->bio_state.limit = limit;
}

bool NetStream::has_buffered_record() const {
  return tls_ != nullptr && SSL_has_pending(tls_->ssl) == 1;
}

IoResult<std::size_t> NetStream::write(std::span<const std::uint8_t> data) {
  const int len = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
  if (tls_ == nullptr) {
    int flags = MSG_NOSIGNAL;
    if (waits_.write_now || waits_.limit.active()) flags |= MSG_DONTWAIT;
    if (!waits_.write_now) {
      if (const int err = wait_within(fd_.get(), POLLOUT, waits_.write_timeout, waits_.limit))
        return io_fail(IoError::from_errno(err));
    }
    const ssize_t n = ::send(fd_.get(), data.data(), static_cast<std::size_t>(len), flags);
    if (n < 0) return io_fail(IoError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }
  if (len == 0) return 0;
  ERR_clear_error();
  tls_->bio_state.last_errno = 0;
  const int n = SSL_write(tls_->ssl, data.data(), len);
  if (n > 0) return static_cast<std::size_t>(n);
  return io_fail(tls_->error_of(n));
}

IoResult<void> NetStream::flush() {
  if (tls_ == nullptr) return {};
  // SSL_write on a blocking socket returns only once its records are sent; what remains is a
  // handshake that has not run yet (a flush before any write).
  if (SSL_is_init_finished(tls_->ssl)) return {};
  ERR_clear_error();
  tls_->bio_state.last_errno = 0;
  const int rc = SSL_do_handshake(tls_->ssl);
  if (rc == 1) return {};
  return io_fail(tls_->error_of(rc));
}

IoResult<void> NetStream::set_read_timeout(std::chrono::nanoseconds timeout) {
  if (timeout.count() <= 0) {
    return io_fail(IoError::make(IoErrorKind::kInvalidInput, "cannot set a 0 duration timeout"));
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  const timeval tv = to_timeval(ms);
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return io_fail(IoError::from_errno(errno));
  }
  waits_.read_timeout = ms;
  if (tls_ != nullptr) tls_->bio_state.read_timeout = ms;
  return {};
}

CoreResult<std::unique_ptr<NetStream>>
open_stream(const std::shared_ptr<const TlsConfig>& tls_config, const ParsedUrl& url,
            std::chrono::milliseconds connect_timeout, std::chrono::milliseconds io_timeout,
            const WaitLimit& limit) {
  auto addresses = resolve(url.host, url.port);
  if (!addresses) return core_fail(CoreError::unreachable(url.host, std::move(addresses).error()));
  auto fd = connect_first(*addresses, connect_timeout, limit);
  if (!fd) return core_fail(CoreError::unreachable(url.host, std::move(fd).error()));
  set_socket_options(fd->get(), io_timeout);
  if (!url.tls) {
    std::unique_ptr<NetStream> stream(new NetStream(std::move(*fd), nullptr, io_timeout));
    stream->set_wait_limit(limit);
    return stream;
  }

  const bool dns_host = server_name_form(url.host) == ServerNameForm::kDnsName;
  if (dns_host && !is_valid_dns_name(url.host)) {
    return core_fail(CoreError::unreachable_tls(url.host, TlsError{"invalid dns name"}));
  }
  auto tls = std::make_unique<NetStream::TlsState>();
  tls->config = tls_config;
  tls->bio_state.fd = fd->get();
  ERR_clear_error();
  const auto tls_failure = [&] {
    return core_fail(
        CoreError::unreachable_tls(url.host, TlsError{openssl_error_text(ERR_peek_last_error())}));
  };
  tls->ssl = SSL_new(tls_config->ctx());
  if (tls->ssl == nullptr) return tls_failure();
  BIO* bio = BIO_new(socket_bio_method());
  if (bio == nullptr) return tls_failure();
  BIO_set_data(bio, &tls->bio_state);
  SSL_set_bio(tls->ssl, bio, bio); // the SSL owns the BIO from here
  if (!expect_server_name(SSL_get0_param(tls->ssl), url.host)) return tls_failure();
  if (dns_host && SSL_ctrl(tls->ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                           const_cast<char*>(url.host.c_str())) != 1) {
    return tls_failure();
  }
  SSL_set_connect_state(tls->ssl);
  // A write that could not go out at once is repeated with the same bytes from a buffer that may
  // have moved, and a write reports each record it has sent.
  SSL_set_mode(tls->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  std::unique_ptr<NetStream> stream(new NetStream(std::move(*fd), std::move(tls), io_timeout));
  stream->set_wait_limit(limit);
  return stream;
}

} // namespace lm::core::net
