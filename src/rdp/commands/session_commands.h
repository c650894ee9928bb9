// Bodies of the session commands, the capture-source list and the local identity summary.
#pragma once

#include <string>
#include <string_view>

#include "src/rdp/commands/identity_port.h"
#include "src/rdp/commands/session_error_map.h"
#include "src/rdp/session_registry.h"

namespace lm::rdp {

// rdp_end_session: ends the local session of that id, if any, then tells the platform.
// `registry` may be null (no local step). Resolves with null.
[[nodiscard]] RdpResult<void> end_session(std::string auth_token, std::string_view session_id,
                                          std::string_view end_reason, SessionRegistry* registry,
                                          const ApiClientFactory& make_client);

// rdp_start_host_session / rdp_start_viewer_session: the session transport is not part of this
// program; both always fail with the Session kind.
RdpCommandError start_host_session_unavailable();
RdpCommandError start_viewer_session_unavailable();

// rdp_list_capture_sources: always the empty array.
std::string list_capture_sources();

// rdp_get_local_identity: {kem_alg_id, pubkey_hash_hex, sig_alg_id, valid_from, valid_until}.
[[nodiscard]] RdpResult<std::string> get_local_identity(IdentityPort& identity);

} // namespace lm::rdp
