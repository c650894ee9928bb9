#include "platform/page_errors.h"

#include "base/json/json.h"

namespace lm::platform {

std::string text_error(std::string_view message) {
  return json::quote(message);
}

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause) {
  std::string text = "invalid args ";
  if (!key.empty()) text.append("`").append(key).append("` ");
  text.append("for command `").append(command).append("`: ").append(cause);
  return text;
}

} // namespace lm::platform
