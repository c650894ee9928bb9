#include "src/plugins/plugin_support.h"

#include "src/core/page_args.h"

namespace lm::app {

std::string not_offered_message(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command) +
         " is not offered on this platform";
}

Error invalid_args(std::string_view command, std::string_view key, std::string_view cause) {
  return page_args::invalid(command, key, cause);
}

Result<json::Generic> plugin_args(const platform::PageCall& call) {
  if (call.args_json.empty()) return json::Generic::object();
  auto args = json::parse_relaxed(call.args_json);
  if (!args) return fail(invalid_args(call.command, {}, args.error().message));
  if (!args->is_object()) return fail(invalid_args(call.command, {}, "expected an object"));
  return std::move(*args);
}

Result<std::string> text_arg(const platform::PageCall& call, const json::Generic& args,
                             std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string())
    return fail(invalid_args(call.command, key, "expected a text"));
  return it->get<std::string>();
}

bool option_flag(const json::Generic& args, std::string_view key) {
  auto options = args.find("options");
  if (options == args.end() || !options->is_object()) return false;
  auto it = options->find(std::string(key));
  return it != options->end() && it->is_boolean() && it->get<bool>();
}

void reply_error(platform::PageReply& reply, std::string_view message) {
  reply.reject_text(message);
}

} // namespace lm::app
