// The network client core's error vocabulary: the I/O error of a stream operation and CoreError,
// the one error every URL, connection, HTTP and WebSocket operation returns.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "base/result.h"

namespace lm::core::net {

// What went wrong in a read, write or connect, coarse enough for callers to branch on (a read
// time-out is an ordinary outcome of a WebSocket receive loop; an unexpected end ends an HTTP
// body).
enum class IoErrorKind {
  kOther,
  kTimedOut,
  kWouldBlock,
  kInterrupted,
  kUnexpectedEof,
  kWriteZero,
  kInvalidInput,
  kConnectionRefused,
  kConnectionReset,
  kConnectionAborted,
  kBrokenPipe,
  kNotConnected,
  kAddrNotAvailable,
  kHostUnreachable,
  kNetworkUnreachable,
};

std::string_view io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::kOther;
  std::string message; // the operating system's or the library's own text
  int os_error = 0;    // errno when the error came from a system call, else 0

  // The error of a failed system call: kind from errno, text from strerror.
  static IoError from_errno(int err);
  static IoError make(IoErrorKind kind, std::string message) {
    return {kind, std::move(message), 0};
  }

  friend bool operator==(const IoError&, const IoError&) = default;
};

template <class T> using IoResult = tl::expected<T, IoError>;

[[nodiscard]] inline tl::unexpected<IoError> io_fail(IoError error) {
  return tl::unexpected<IoError>(std::move(error));
}

// The TLS library's own error, as the source of a TLS set-up failure ("invalid dns name").
struct TlsError {
  std::string message;
  friend bool operator==(const TlsError&, const TlsError&) = default;
};

// The error of the network client core. Its variant and its display text are its interface; the
// agent relay builds the Api, InvalidResponse, Json and Unreachable forms from replies of its own.
class CoreError {
public:
  struct Io {
    IoError error; // display: "io error: " + text
  };
  struct Json {
    std::string message; // display: "json error: " + text
  };
  struct Unreachable {
    std::string target;
    std::variant<IoError, TlsError> source; // display: "failed to reach " + target + ": " + source
  };
  struct Api {
    std::string url;
    std::string body;
    std::uint16_t status = 0; // display: "API error " + status + " for " + url + ": " + body
  };
  struct InvalidResponse {
    std::string target;
    std::string message; // display: "invalid response from " + target + ": " + message
  };
  struct NotAuthenticated {
    std::string message; // display: "not authenticated: " + message
  };
  struct Crypto {
    std::string message; // display: "crypto error: " + message
  };
  struct Other {
    std::string message; // display: the message alone
  };
  using Payload =
      std::variant<Io, Json, Unreachable, Api, InvalidResponse, NotAuthenticated, Crypto, Other>;

  explicit CoreError(Payload payload) : payload_(std::move(payload)) {}

  static CoreError io(IoError error) { return CoreError(Io{std::move(error)}); }
  // Takes over the JSON reader's error text (lm::Error of base/json).
  static CoreError json(const Error& error) { return CoreError(Json{error.message}); }
  static CoreError unreachable(std::string_view target, IoError error) {
    return CoreError(Unreachable{std::string(target), std::move(error)});
  }
  static CoreError unreachable_tls(std::string_view target, TlsError error) {
    return CoreError(Unreachable{std::string(target), std::move(error)});
  }
  static CoreError api(std::string url, std::uint16_t status, std::string body) {
    return CoreError(Api{std::move(url), std::move(body), status});
  }
  static CoreError invalid_response(std::string_view target, std::string message) {
    return CoreError(InvalidResponse{std::string(target), std::move(message)});
  }
  static CoreError not_authenticated(std::string message) {
    return CoreError(NotAuthenticated{std::move(message)});
  }
  static CoreError crypto(std::string message) { return CoreError(Crypto{std::move(message)}); }
  static CoreError other(std::string message) { return CoreError(Other{std::move(message)}); }

  const Payload& payload() const { return payload_; }
  template <class V> const V* get_if() const { return std::get_if<V>(&payload_); }
  // The I/O error inside an Io error or the source of an Unreachable one, kind intact; else null.
  const IoError* io_error() const;

  // The display text of the table above.
  std::string to_string() const;
  // The house error: the display text under a coarse category (time-outs as kTimeout).
  Error to_error() const;

  friend bool operator==(const CoreError&, const CoreError&) = default;

private:
  Payload payload_;
};

std::ostream& operator<<(std::ostream& out, const CoreError& error);
std::ostream& operator<<(std::ostream& out, const IoError& error);

template <class T> using CoreResult = tl::expected<T, CoreError>;

[[nodiscard]] inline tl::unexpected<CoreError> core_fail(CoreError error) {
  return tl::unexpected<CoreError>(std::move(error));
}

} // namespace lm::core::net
