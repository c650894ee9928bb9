#include "platform/page_errors.h"

#include "base/json/json.h"

namespace lm::platform {

std::string text_error(std::string_view message) {
  return json::quote(message);
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

} // namespace lm::platform
