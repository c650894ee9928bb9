// The relay's wire format: reading one received text into a RelayMessage, and the four messages
// the device sends. Pure functions, no state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::relay {

// Received texts longer than this are refused before parsing.
inline constexpr std::size_t kMaxRelayMessageBytes = std::size_t{256} * 1024;

struct AgentJobMessage {
  std::string role;
  std::string content;
};

struct AgentJobContext {
  std::vector<AgentJobMessage> messages;
  std::optional<std::string> cwd;
};

// One job as the relay sends it. The array form of the record follows this field order.
struct AgentJob {
  std::string job_id;
  std::string org_id;
  std::string user_id;
  std::string device_id;
  std::string tool;
  std::string conversation_id;
  std::string prompt;
  std::optional<std::string> system;
  std::optional<AgentJobContext> context;
  std::optional<std::uint64_t> max_turns;
};

// Events of a running job, written with their wire kind names.
struct MessageStart {};
struct ContentDelta {
  std::string delta;
};
struct ToolUse {
  std::string tool_id;
  std::string tool_name;
  std::optional<json::Generic> input; // any JSON value, null included; absent: no "input" key
};
struct ToolResult {
  std::string tool_id;
  std::string result;
};
struct MessageDone {};
using AgentEvent = std::variant<MessageStart, ContentDelta, ToolUse, ToolResult, MessageDone>;

struct JobUsage {
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
};

// What one received text is.
struct RelaySubscribed {
  std::string device_id; // never empty
};
struct RelayJob {
  AgentJob job;
};
struct RelayCancel {
  std::string job_id; // never empty
};
struct RelayIgnored {}; // a readable message of a type the device does not act on
struct RelayUnknown {}; // anything that is not a usable message
using RelayMessage =
    std::variant<RelaySubscribed, RelayJob, RelayCancel, RelayIgnored, RelayUnknown>;

// Reads one received text. Never fails: every defect (over kMaxRelayMessageBytes, not one JSON
// value, nesting of 128 levels, "v" not the integer 1, an unknown "type", a required key absent,
// empty or mistyped, any reading error of the job) gives RelayUnknown. Repeated keys: last wins.
RelayMessage parse_relay_message(std::string_view text);

// Record readers: an object by keys (unknown keys skipped), an array by position. Errors are
// kInvalidArgument with the reader's text ("missing field `jobId`", "invalid type: null,
// expected a string", "invalid length 0, expected struct AgentJob with 10 elements").
[[nodiscard]] Result<AgentJob> read_agent_job(const json::Generic& value);
[[nodiscard]] Result<AgentJobContext> read_agent_job_context(const json::Generic& value);
[[nodiscard]] Result<AgentJobMessage> read_agent_job_message(const json::Generic& value);

// The four outgoing messages: compact JSON, keys in byte order at every level. `now_unix_ms`
// before the epoch is written as 0.
std::string encode_job_accepted(std::string_view job_id, std::int64_t now_unix_ms);
std::string encode_agent_event(std::string_view job_id, const AgentEvent& event);
std::string encode_agent_done(std::string_view job_id, const std::optional<std::string>& summary,
                              const JobUsage& usage);
std::string encode_agent_error(std::string_view job_id, std::string_view code,
                               std::string_view message);

// The event object alone ({"kind":...}), as it stands inside "agent_event": the encoder's text of
// it, read back.
json::Generic agent_event_json(const AgentEvent& event);

} // namespace lm::relay
