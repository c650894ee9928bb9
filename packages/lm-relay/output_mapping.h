// Maps one standard-output line of a local AI tool to relay events: plain text, and the JSON
// streaming shapes of the three tools (message content arrays, tool calls and their results).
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

// At most one content_delta: the text trimmed of White_Space, when anything is left.
std::vector<AgentEvent> plain_text_events(std::string_view text);

// The events of one line, in order. The line first becomes an output record (redacted, capped);
// events are built from the record's text. Every text an event carries that came out of JSON
// decoding (deltas, results, the string leaves of a tool input) is redacted again, so a secret
// hidden behind JSON escapes does not pass. A blank line gives nothing and leaves `seq` alone;
// every other line advances it by one. Never fails. Thread rule: any thread.
std::vector<AgentEvent> map_cli_line(pty_core::AgentTool tool, std::string_view line,
                                     std::uint64_t& seq);

// map_cli_line into `events` (what it held is dropped, its room kept for the next line). The
// events may take over the bytes of `line`, which is then left in an unspecified state.
void map_cli_line_into(pty_core::AgentTool tool, std::string& line, std::uint64_t& seq,
                       std::vector<AgentEvent>& events);

namespace detail {
// map_cli_line with every JSON line read into a tree by the full reader: the reference that
// the faster reading of map_cli_line is checked against in tests.
std::vector<AgentEvent> map_cli_line_by_tree(pty_core::AgentTool tool, std::string_view line,
                                             std::uint64_t& seq);
} // namespace detail

} // namespace lm::relay
