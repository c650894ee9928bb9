// The one error of the remote-desktop commands: eight kinds, each with its display text, the code
// the page branches on and a fixed sentence of advice.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "base/result.h"

namespace lm::rdp {

class RdpCommandError {
public:
  enum class Kind {
    kNotImplemented,
    kNetwork,
    kApi,
    kCrypto,
    kNotRegistered,
    kPubkeyMismatch,
    kPermissionDenied,
    kSession,
  };

  static RdpCommandError not_implemented(std::string_view feature) {
    return {Kind::kNotImplemented, {}, std::string(feature)};
  }
  static RdpCommandError network(std::string text) { return {Kind::kNetwork, {}, std::move(text)}; }
  static RdpCommandError api(std::string code, std::string message) {
    return {Kind::kApi, std::move(code), std::move(message)};
  }
  static RdpCommandError crypto(std::string text) { return {Kind::kCrypto, {}, std::move(text)}; }
  static RdpCommandError not_registered() { return {Kind::kNotRegistered, {}, {}}; }
  static RdpCommandError pubkey_mismatch() { return {Kind::kPubkeyMismatch, {}, {}}; }
  static RdpCommandError permission_denied() { return {Kind::kPermissionDenied, {}, {}}; }
  static RdpCommandError session(std::string text) { return {Kind::kSession, {}, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload text (the feature, the cause, or the API message); empty for kinds without one.
  const std::string& text() const { return text_; }
  // The platform's own code; only the Api kind has one.
  const std::string& api_code() const { return api_code_; }

  // The display text: "network error: …", "api error (CODE): …", "device not registered", …
  std::string display() const;
  // The code of the page object: the kind's fixed code, or the platform's code for Api.
  std::string page_code() const;
  // The advice sentence for the page object (by code; api_error_hint for the Api kind).
  std::string hint() const;
  // The house error: the display text under a coarse category.
  Error to_error() const;

  friend bool operator==(const RdpCommandError&, const RdpCommandError&) = default;

private:
  RdpCommandError(Kind kind, std::string api_code, std::string text)
      : kind_(kind), api_code_(std::move(api_code)), text_(std::move(text)) {}

  Kind kind_;
  std::string api_code_;
  std::string text_;
};

template <class T> using RdpResult = tl::expected<T, RdpCommandError>;

// The failure of an argument check: always the Session kind.
[[nodiscard]] inline tl::unexpected<RdpCommandError> session_failure(std::string text) {
  return tl::unexpected<RdpCommandError>(RdpCommandError::session(std::move(text)));
}

// The advice for a platform API error code, compared byte for byte (case matters); unknown codes
// get the default sentence.
std::string_view api_error_hint(std::string_view code);

} // namespace lm::rdp
