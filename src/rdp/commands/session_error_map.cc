#include "src/rdp/commands/session_error_map.h"

#include <type_traits>
#include <variant>

namespace lm::rdp {

RdpCommandError map_session_error(rdp_session::SessionError error) {
  using E = rdp_session::SessionError;
  return std::visit(
      [](auto&& kind) -> RdpCommandError {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, E::Api>)
          return RdpCommandError::network(std::move(kind.text));
        if constexpr (std::is_same_v<K, E::ApiReply>) {
          return RdpCommandError::api(std::move(kind.code), std::move(kind.message));
        }
        if constexpr (std::is_same_v<K, E::Transport>) {
          return RdpCommandError::session("transport: " + kind.error.display());
        }
        if constexpr (std::is_same_v<K, E::Capture>) {
          return RdpCommandError::session("capture: " + kind.error.display());
        }
        if constexpr (std::is_same_v<K, E::Encode>) {
          return RdpCommandError::session("encode: " + kind.error.display());
        }
        if constexpr (std::is_same_v<K, E::Audio>) {
          return RdpCommandError::session("audio: " + kind.error.display());
        }
        if constexpr (std::is_same_v<K, E::Identity>)
          return RdpCommandError::crypto(std::move(kind.text));
        if constexpr (std::is_same_v<K, E::NotAuthorized>)
          return RdpCommandError::permission_denied();
        if constexpr (std::is_same_v<K, E::PubkeyMismatch>)
          return RdpCommandError::pubkey_mismatch();
      },
      std::move(error.payload()));
}

} // namespace lm::rdp
