#include "lm-core/net/core_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace lm::core::net {
namespace {

IoErrorKind kind_of_errno(int err) {
  switch (err) {
  case ETIMEDOUT:
    return IoErrorKind::kTimedOut;
  case EAGAIN:
#if EWOULDBLOCK != EAGAIN
  case EWOULDBLOCK:
#endif
    return IoErrorKind::kWouldBlock;
  case EINTR:
    return IoErrorKind::kInterrupted;
  case EINVAL:
    return IoErrorKind::kInvalidInput;
  case ECONNREFUSED:
    return IoErrorKind::kConnectionRefused;
  case ECONNRESET:
    return IoErrorKind::kConnectionReset;
  case ECONNABORTED:
    return IoErrorKind::kConnectionAborted;
  case EPIPE:
    return IoErrorKind::kBrokenPipe;
  case ENOTCONN:
    return IoErrorKind::kNotConnected;
  case EADDRNOTAVAIL:
    return IoErrorKind::kAddrNotAvailable;
  case EHOSTUNREACH:
    return IoErrorKind::kHostUnreachable;
  case ENETUNREACH:
    return IoErrorKind::kNetworkUnreachable;
  default:
    return IoErrorKind::kOther;
  }
}

std::string source_text(const std::variant<IoError, TlsError>& source) {
  if (const auto* io = std::get_if<IoError>(&source)) return io->message;
  return std::get<TlsError>(source).message;
}

template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

} // namespace

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
  case IoErrorKind::kOther:
    return "other";
  case IoErrorKind::kTimedOut:
    return "timed_out";
  case IoErrorKind::kWouldBlock:
    return "would_block";
  case IoErrorKind::kInterrupted:
    return "interrupted";
  case IoErrorKind::kUnexpectedEof:
    return "unexpected_eof";
  case IoErrorKind::kWriteZero:
    return "write_zero";
  case IoErrorKind::kInvalidInput:
    return "invalid_input";
  case IoErrorKind::kConnectionRefused:
    return "connection_refused";
  case IoErrorKind::kConnectionReset:
    return "connection_reset";
  case IoErrorKind::kConnectionAborted:
    return "connection_aborted";
  case IoErrorKind::kBrokenPipe:
    return "broken_pipe";
  case IoErrorKind::kNotConnected:
    return "not_connected";
  case IoErrorKind::kAddrNotAvailable:
    return "addr_not_available";
  case IoErrorKind::kHostUnreachable:
    return "host_unreachable";
  case IoErrorKind::kNetworkUnreachable:
    return "network_unreachable";
  }
  return "other";
}

IoError IoError::from_errno(int err) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return IoError{kind_of_errno(err), fmt::format("{} (os error {})", text, err), err};
}

const IoError* CoreError::io_error() const {
  if (const auto* io = std::get_if<Io>(&payload_)) return &io->error;
  if (const auto* unreachable = std::get_if<Unreachable>(&payload_)) {
    return std::get_if<IoError>(&unreachable->source);
  }
  return nullptr;
}

std::string CoreError::to_string() const {
  return std::visit(Overload{
                        [](const Io& e) { return "io error: " + e.error.message; },
                        [](const Json& e) { return "json error: " + e.message; },
                        [](const Unreachable& e) {
                          return "failed to reach " + e.target + ": " + source_text(e.source);
                        },
                        [](const Api& e) {
                          return fmt::format("API error {} for {}: {}", e.status, e.url, e.body);
                        },
                        [](const InvalidResponse& e) {
                          return "invalid response from " + e.target + ": " + e.message;
                        },
                        [](const NotAuthenticated& e) { return "not authenticated: " + e.message; },
                        [](const Crypto& e) { return "crypto error: " + e.message; },
                        [](const Other& e) { return e.message; },
                    },
                    payload_);
}

Error CoreError::to_error() const {
  ErrorCode code = std::visit(Overload{
                                  [](const Io&) { return ErrorCode::kIo; },
                                  [](const Json&) { return ErrorCode::kProtocol; },
                                  [](const Unreachable&) { return ErrorCode::kNetwork; },
                                  [](const Api&) { return ErrorCode::kProtocol; },
                                  [](const InvalidResponse&) { return ErrorCode::kProtocol; },
                                  [](const NotAuthenticated&) { return ErrorCode::kUnavailable; },
                                  [](const Crypto&) { return ErrorCode::kCrypto; },
                                  [](const Other&) { return ErrorCode::kInvalidArgument; },
                              },
                              payload_);
  if (const IoError* io = io_error(); io != nullptr && (io->kind == IoErrorKind::kTimedOut ||
                                                        io->kind == IoErrorKind::kWouldBlock)) {
    code = ErrorCode::kTimeout;
  }
  return Error{code, to_string()};
}

std::ostream& operator<<(std::ostream& out, const CoreError& error) {
  return out << error.to_string();
}

std::ostream& operator<<(std::ostream& out, const IoError& error) {
  return out << io_error_kind_name(error.kind) << ": " << error.message;
}

} // namespace lm::core::net
