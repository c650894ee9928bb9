#include "src/rdp/commands/api_error_map.h"

namespace lm::rdp {

RdpCommandError map_api_error(api::ApiError error) {
  if (error.reply)
    return RdpCommandError::api(std::move(error.reply->code), std::move(error.reply->message));
  return RdpCommandError::network(std::move(error.text));
}

} // namespace lm::rdp
