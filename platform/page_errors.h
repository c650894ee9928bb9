// The plain-text error values a page call can be rejected with, built in one place: the text is
// sent as a JSON string. The structured error objects of the commands are built on top of these
// in src/commands/error_objects.h.
#pragma once

#include <string>
#include <string_view>

namespace lm::platform {

// A plain-text error value (a JSON string).
std::string text_error(std::string_view message);

// The text of a call whose command no handler took: "command <name> not found".
std::string command_not_found_text(std::string_view command);

// The text of a call whose arguments do not fit its command: "invalid args `<key>` for command
// `<command>`: <cause>", or with no key "invalid args for command `<command>`: <cause>" (the
// arguments as a whole). The one spelling of it, for the commands and the plugins alike.
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view cause);

// The text a reply dropped unanswered rejects with.
inline constexpr std::string_view kDroppedReplyText = "command dropped without an answer";

} // namespace lm::platform
