#include "src/plugins/plugin_support.h"

#include "src/core/page_args.h"

namespace lm::app {

std::string not_offered_message(std::string_view plugin, std::string_view command) {
  return "plugin:" + std::string(plugin) + "|" + std::string(command) +
         " is not offered on this platform";
}

Result<json::Generic> plugin_args(const platform::PageCall& call) {
  if (call.args_json.empty()) return json::Generic::object();
  auto args = json::parse_relaxed(call.args_json);
  if (!args) return fail(page_args::invalid(call.command, {}, args.error().message));
  if (!args->is_object()) return fail(page_args::invalid(call.command, {}, "expected an object"));
  return std::move(*args);
}

Result<std::string> plugin_text(const json::Generic* value) {
  if (value == nullptr || !value->is_string())
    return fail(ErrorCode::kInvalidArgument, "expected a text");
  return value->get<std::string>();
}

Result<std::string> plugin_path(const json::Generic* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty())
    return fail(ErrorCode::kInvalidArgument, "expected a path");
  return value->get<std::string>();
}

Result<std::uint64_t> plugin_number(const json::Generic* value) {
  if (value == nullptr || !value->is_number_unsigned())
    return fail(ErrorCode::kInvalidArgument, "expected a number");
  return value->get<std::uint64_t>();
}

Result<std::string> plugin_bytes(const json::Generic* value) {
  if (value == nullptr || !value->is_array())
    return fail(ErrorCode::kInvalidArgument, "expected an array of bytes");
  std::string out;
  out.reserve(value->size());
  for (const auto& b : *value) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
      return fail(ErrorCode::kInvalidArgument, "expected an array of bytes");
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return out;
}

Result<std::string> text_arg(const platform::PageCall& call, const json::Generic& args,
                             std::string_view key) {
  return page_args::read_key(call.command, args, key, plugin_text);
}

bool option_flag(const json::Generic& args, std::string_view key, bool fallback) {
  auto options = args.find("options");
  if (options == args.end() || !options->is_object()) return fallback;
  auto it = options->find(std::string(key));
  return it != options->end() && it->is_boolean() ? it->get<bool>() : fallback;
}

void reply_error(platform::PageReply& reply, std::string_view message) {
  reply.reject_text(message);
}

} // namespace lm::app
