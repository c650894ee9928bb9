// The page-facing error shapes, built in one place: {code, message, failure_reason} of the file
// commands, {code, message, hint} of the remote-desktop commands, and plain text.
#pragma once

#include <string>
#include <string_view>

#include "platform/page_errors.h"

namespace lm::fs {
struct FsError;
} // namespace lm::fs

namespace lm::rdp {
class RdpCommandError;
} // namespace lm::rdp

namespace lm::app {

// {"code","failure_reason","message"} of a failed file command (members in this order, compact);
// failure_reason only for a confinement violation.
std::string fs_error_object(const fs::FsError& error);

// {"code","hint","message"} (members in this order), compact.
std::string rdp_error_object(std::string_view code, std::string_view message,
                             std::string_view hint);

// The page object of a remote-desktop command error: its page code, its display text and the
// advice of its code. The rejection value of every rdp_* command that fails.
std::string rdp_error_to_invoke_error(const rdp::RdpCommandError& error);

// The plain-text values (a JSON string), shared with the shell.
using platform::command_not_found_text;
using platform::text_error;

// "invalid args for command `CMD`: CAUSE": the page's arguments are not JSON at all.
std::string unparsable_args_text(std::string_view command, std::string_view cause);

// "CMD: internal error": a command that failed unexpectedly.
std::string internal_error_text(std::string_view command);

} // namespace lm::app
