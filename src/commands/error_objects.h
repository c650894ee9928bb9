// The page-facing error shapes, built in one place: {code, message, failure_reason} of the file
// commands, {code, message, hint} of the remote-desktop commands, and plain text.
#pragma once

#include <string>
#include <string_view>

namespace lm::fs {
struct FsError;
}  // namespace lm::fs

namespace lm::rdp {
class RdpCommandError;
}  // namespace lm::rdp

namespace lm::app {

// {"code","failure_reason","message"} of a failed file command (keys in byte order, compact);
// failure_reason only for a confinement violation.
std::string fs_error_object(const fs::FsError& error);

// {"code","hint","message"} (keys in byte order), compact.
std::string rdp_error_object(std::string_view code, std::string_view message, std::string_view hint);

// The page object of a remote-desktop command error: its page code, its display text and the
// advice of its code. The rejection value of every rdp_* command that fails.
std::string rdp_error_to_invoke_error(const rdp::RdpCommandError& error);

// A plain-text error value (a JSON string).
std::string text_error(std::string_view message);

// The plain-text answer of a command whose feature this build does not include.
std::string not_available_text(std::string_view command);

}  // namespace lm::app
