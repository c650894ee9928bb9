// Turns a failed API call into the command error the page sees: the platform's own error
// envelope keeps its code and message, every other failure is a network error with its text.
#pragma once

#include <functional>
#include <string>

#include "src/rdp/api_client/api_client.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::rdp {

RdpCommandError map_api_error(api::ApiError error);

// Makes the API client of one command call from the page's token.
using ApiClientFactory = std::function<api::ApiClient(std::string auth_token)>;

} // namespace lm::rdp
