#include "src/rdp/commands/session_commands.h"

#include "base/json/writer.h"
#include "src/rdp/commands/arg_rules.h"

namespace lm::rdp {
namespace {
constexpr std::size_t kMaxEndReasonBytes = 1024;
constexpr std::size_t kMaxEndReasonChars = 256;
} // namespace

RdpResult<void> end_session(std::string auth_token, std::string_view session_id,
                            std::string_view end_reason, SessionRegistry* registry,
                            const ApiClientFactory& make_client) {
  if (auto ok = check_max_len("auth_token", auth_token, kMaxAuthTokenBytes); !ok) return ok;
  if (auto ok = check_rdp_id("session_id", session_id); !ok) return ok;
  if (auto ok = check_max_len("end_reason", end_reason, kMaxEndReasonBytes); !ok) return ok;
  const std::string reason = clean_display_text(end_reason, kMaxEndReasonChars);

  // The local end comes first and does not depend on the platform's answer.
  if (registry != nullptr) {
    if (auto session = registry->remove(session_id)) session->end(reason);
  }
  const api::ApiClient client = make_client(std::move(auth_token));
  api::EndSessionRequest request;
  request.end_reason = reason;
  auto reply = client.end_session(session_id, request);
  if (!reply) return tl::unexpected(map_session_error(std::move(reply).error()));
  return {};
}

RdpCommandError start_host_session_unavailable() {
  return RdpCommandError::session("rdp transport not yet available \u2014 session start waits on "
                                  "the session transport's UDP loop, "
                                  "a follow-up milestone. All other RDP commands work.");
}

RdpCommandError start_viewer_session_unavailable() {
  return RdpCommandError::session("rdp transport not yet available \u2014 session start waits on "
                                  "the session transport's UDP loop, "
                                  "a follow-up milestone.");
}

std::string list_capture_sources() {
  return "[]";
}

RdpResult<std::string> get_local_identity(IdentityPort& identity) {
  auto loaded = identity.load();
  LM_TRY(loaded);
  auto [kem_alg_id, sig_alg_id] = (*loaded)->alg_ids();
  auto [valid_from, valid_until] = (*loaded)->validity();
  const std::string hash = (*loaded)->pubkey_hash_hex();
  // Members in byte order of their names.
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("kem_alg_id", kem_alg_id);
  w.field("pubkey_hash_hex", hash);
  w.field("sig_alg_id", sig_alg_id);
  w.field("valid_from", valid_from);
  w.field("valid_until", valid_until);
  w.close_object();
  return out;
}

} // namespace lm::rdp
