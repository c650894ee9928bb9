// Small pieces every shell plugin of the program uses: argument access, answers, and the answer
// for a granted command this platform does not offer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/result.h"
#include "platform/shell.h"

namespace lm::app {

// "plugin:<plugin>|<command> is not offered on this platform".
std::string not_offered_message(std::string_view plugin, std::string_view command);

// The call's arguments as a JSON object; the invalid-args text without a key
// (page_args::invalid) when they are not one.
[[nodiscard]] Result<json::Generic> plugin_args(const platform::PageCall& call);

// The plugins' value readers, for page_args::read_key in relaxed mode: handed a key's value or
// nullptr when it is absent, they fail with the cause the page is told.
// A text: "expected a text".
[[nodiscard]] Result<std::string> plugin_text(const json::Generic* value);
// A text that is not empty: "expected a path".
[[nodiscard]] Result<std::string> plugin_path(const json::Generic* value);
// A whole number 0..2^64-1: "expected a number".
[[nodiscard]] Result<std::uint64_t> plugin_number(const json::Generic* value);
// An array of numbers 0..255, as the bytes they are: "expected an array of bytes".
[[nodiscard]] Result<std::string> plugin_bytes(const json::Generic* value);

// A required text argument; kInvalidArgument naming the key otherwise.
[[nodiscard]] Result<std::string> text_arg(const platform::PageCall& call,
                                           const json::Generic& args, std::string_view key);
// An optional boolean inside args["options"]: `fallback` when absent or not a boolean.
bool option_flag(const json::Generic& args, std::string_view key, bool fallback = false);

// Answers: null or a value's JSON text, or an error shown to the page as its text.
void reply_error(platform::PageReply& reply, std::string_view message);
template <class T> void reply_result(platform::PageReply& reply, const Result<T>& result) {
  if (!result) {
    reply_error(reply, result.error().message);
    return;
  }
  if constexpr (std::is_void_v<T>) {
    reply.resolve("null");
  } else {
    static_assert(std::is_same_v<T, std::string>, "a plugin answers with JSON text");
    reply.resolve(*result);
  }
}

} // namespace lm::app
