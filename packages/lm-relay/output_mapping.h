// Maps one standard-output line of a local AI tool to relay events: plain text, and the JSON
// streaming shapes of the tools (message content arrays, tool calls and their results).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lm-relay/relay_message.h"
#include "loamstead-pty-core/agent_tool.h"

namespace lm::relay {

using pty_core::AgentTool;

// The session id records of relay jobs fall back to.
inline constexpr std::string_view kRecordFallbackSession = "agent-relay";

// Bounds of an event as written, escapes counted: the whole agent_event message stays within
// kMaxEventBytes (1 MiB, what a relay peer with the common WebSocket message limit takes) for a
// job id of up to 2 KiB. The main text (a delta, a result, a tool input's JSON) takes what the
// labels (tool id and name, each up to kMaxEventLabelBytes) and the envelope leave.
inline constexpr std::size_t kMaxEventBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxEventLabelBytes = 2048;
inline constexpr std::size_t kMaxEventTextBytes = kMaxEventBytes - (std::size_t{8} << 10);

// Cuts the texts of `event` (at character boundaries) to the bounds above; a tool input too
// large loses the ends of its longest strings first.
void bound_event(AgentEvent& event);

// At most one content_delta: the text trimmed of White_Space, when anything is left.
std::vector<AgentEvent> plain_text_events(std::string_view text);

// The events of one line, in order. A line that is not a JSON object is redacted as a whole and
// becomes one delta: the line as printed with its line feed (a blank line too: a plain answer's
// deltas join to it with its layout). A record of kind "text" is its whole line, trimmed. A JSON
// object line, however long, gives its events from its JSON as read: its strings are first
// redacted as written (what the rules take from the line as a whole never leaves), then every
// text an event carries (deltas, tool ids and names, the strings of a tool input, results) is
// redacted on its own, so a rule that takes a value up to the next white space cannot break the
// line's reading, and a secret behind JSON escapes is seen decoded. Every event is bounded
// (bound_event). A Claude Code subagent's records (non-null "parent_tool_use_id") give nothing;
// Claude Code's own notices (assistant records flagged "is_api_error_message" or of the model
// "<synthetic>") are the line's errors. Besides the content shapes, the records of the
// tools' own kinds are read (lm-relay/record_kinds.h holds a row per kind). Errors the tool
// reports (error items and records, a failed "result") give no event: they are the line's
// errors. A blank line leaves `seq` alone; every other line advances it by one. Never fails.
// Thread rule: any thread.
std::vector<AgentEvent> map_cli_line(pty_core::AgentTool tool, std::string_view line,
                                     std::uint64_t& seq);

// One line's events and the error texts it reports (redacted, capped), in order.
struct MappedLine {
  std::vector<AgentEvent> events;
  std::vector<std::string> errors;
};
MappedLine map_cli_line_with_errors(pty_core::AgentTool tool, std::string_view line,
                                    std::uint64_t& seq);

// map_cli_line into `events` (what it held is dropped, its room kept for the next line), the
// line's errors appended to `errors` when given. The events may take over the bytes of `line`,
// which is then left in an unspecified state.
void map_cli_line_into(pty_core::AgentTool tool, std::string& line, std::uint64_t& seq,
                       std::vector<AgentEvent>& events, std::vector<std::string>* errors = nullptr);

namespace detail {
// map_cli_line_with_errors with every JSON line read into a tree by the full reader: the
// reference that the faster reading of map_cli_line is checked against in tests.
MappedLine map_cli_line_by_tree(pty_core::AgentTool tool, std::string_view line,
                                std::uint64_t& seq);
} // namespace detail

} // namespace lm::relay
