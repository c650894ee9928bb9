// Turns a session-library error into the command error the page sees, and the factory of the
// API client each command call makes.
#pragma once

#include <functional>
#include <string>

#include "loamstead-rdp-session/session_error.h"
#include "src/rdp/api_client/api_client.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::rdp {

// Api text -> Network with the same text; ApiReply -> Api with the platform's code and message;
// media errors -> Session with "transport: ", "capture: ", "encode: " or "audio: " and their
// display text; Identity -> Crypto with the same text; NotAuthorized -> PermissionDenied;
// PubkeyMismatch -> PubkeyMismatch. Never fails.
RdpCommandError map_session_error(rdp_session::SessionError error);

// Makes the API client of one command call from the page's token.
using ApiClientFactory = std::function<api::ApiClient(std::string auth_token)>;

} // namespace lm::rdp
