// The result type every fallible operation returns, and the "step: cause" error vocabulary.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace lm {

// Coarse categories; an area keeps its own finer enum where the product tells faults apart.
enum class ErrorCode {
  kInvalidArgument,
  kNotFound,
  kConflict,
  kLimitExceeded,
  kConfinement,
  kIo,
  kNetwork,
  kProtocol,
  kTimeout,
  kCrypto,
  kUnavailable,
  kCancelled,
  kInternal,
};

// Name of a code for logs and test dumps ("invalid_argument", "io", ...).
std::string_view error_code_name(ErrorCode code);

struct Error {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T> using Result = tl::expected<T, Error>;

// Builds the unexpected side of a Result: `return fail(ErrorCode::kIo, "file read: ", cause);`.
template <class... Parts>
[[nodiscard]] tl::unexpected<Error> fail(ErrorCode code, Parts&&... parts) {
  std::string message;
  (message.append(std::string_view(parts)), ...);
  return tl::unexpected<Error>(Error{code, std::move(message)});
}

[[nodiscard]] inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

// Prefixes the message with a step: with_context({kIo, "denied"}, "file read") -> "file read:
// denied".
[[nodiscard]] Error with_context(Error error, std::string_view step);

} // namespace lm

#define LM_INTERNAL_CONCAT2(a, b) a##b
#define LM_INTERNAL_CONCAT(a, b) LM_INTERNAL_CONCAT2(a, b)

// LM_TRY(expr) or LM_TRY(expr, "step"): returns the error of a failed tl::expected from the
// enclosing function, which returns a tl::expected of the same error type (or one the error
// converts to). The error is forwarded unchanged; with a step it goes through the
// `with_context(error, step)` of its area (found by argument-dependent lookup), so only error
// types that define one take a step.
#define LM_TRY(expr, ...)                                                                          \
  do {                                                                                             \
    auto&& lm_try_result_ = (expr);                                                                \
    if (!lm_try_result_) {                                                                         \
      return ::lm::internal::forward_error(                                                        \
          std::move(lm_try_result_).error() __VA_OPT__(, ) __VA_ARGS__);                           \
    }                                                                                              \
  } while (false)

// LM_TRY_ASSIGN(auto x, expr) or LM_TRY_ASSIGN(auto x, expr, "step").
#define LM_TRY_ASSIGN(decl, expr, ...)                                                             \
  LM_INTERNAL_TRY_ASSIGN(LM_INTERNAL_CONCAT(lm_try_tmp_, __LINE__), decl,                          \
                         expr __VA_OPT__(, ) __VA_ARGS__)

#define LM_INTERNAL_TRY_ASSIGN(tmp, decl, expr, ...)                                               \
  auto tmp = (expr);                                                                               \
  if (!tmp) {                                                                                      \
    return ::lm::internal::forward_error(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__);       \
  }                                                                                                \
  decl = std::move(*tmp)

namespace lm::internal {
template <class E> [[nodiscard]] tl::unexpected<std::decay_t<E>> forward_error(E&& error) {
  return tl::unexpected<std::decay_t<E>>(std::forward<E>(error));
}
template <class E> [[nodiscard]] auto forward_error(E&& error, std::string_view step) {
  using Decayed = std::decay_t<E>;
  using Context = decltype(with_context(std::declval<Decayed>(), step));
  static_assert(std::is_same_v<Context, Decayed>, "with_context must keep the error type");
  return tl::unexpected<Decayed>(with_context(Decayed(std::forward<E>(error)), step));
}
} // namespace lm::internal
