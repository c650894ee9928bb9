#include "src/commands/arguments.h"

#include <fmt/format.h>

namespace lm::app {

Result<const json::Value*> ArgReader::lookup(std::string_view key) const {
  if (!args_.is_object()) {
    return fail(
        invalid(key, fmt::format("invalid type: {}, expected a map", json::describe(args_))));
  }
  const json::Value* found = nullptr;
  for (const auto& [k, v] : args_.items()) {
    if (k != key) continue;
    if (found != nullptr) return fail(invalid(key, fmt::format("duplicate field `{}`", key)));
    found = &v;
  }
  if (found == nullptr) {
    return fail(invalid(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  return found;
}

Error ArgReader::invalid(std::string_view key, std::string_view cause) const {
  return Error{ErrorCode::kInvalidArgument,
               fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause)};
}

Error ArgReader::not_managed() const {
  return Error{ErrorCode::kInternal,
               fmt::format("state not managed for field `state` on command `{}`. You must call "
                           "`.manage()` before using this command",
                           command_)};
}

} // namespace lm::app
