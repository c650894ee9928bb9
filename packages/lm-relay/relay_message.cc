#include "lm-relay/relay_message.h"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "base/json/record_table.h"
#include "base/json/writer.h"

namespace lm::relay {
namespace {

using json::Generic;

// The records as the relay sends them: an absent text field is the empty text, null or another
// type an error; only `jobId` is required.
constexpr json::RecordTable kMessage{
    "struct AgentJobMessage",
    json::defaulted("role", &AgentJobMessage::role, json::read_text),
    json::defaulted("content", &AgentJobMessage::content, json::read_text),
};

constexpr json::RecordTable kContext{
    "struct AgentJobContext",
    json::defaulted("messages", &AgentJobContext::messages,
                    [](const Generic& v) { return json::read_list(v, read_agent_job_message); }),
    json::optional("cwd", &AgentJobContext::cwd, json::read_text),
};

constexpr json::RecordTable kJob{
    "struct AgentJob",
    json::required("jobId", &AgentJob::job_id, json::read_text),
    json::defaulted("orgId", &AgentJob::org_id, json::read_text),
    json::defaulted("userId", &AgentJob::user_id, json::read_text),
    json::defaulted("deviceId", &AgentJob::device_id, json::read_text),
    json::defaulted("tool", &AgentJob::tool, json::read_text),
    json::defaulted("conversationId", &AgentJob::conversation_id, json::read_text),
    json::defaulted("prompt", &AgentJob::prompt, json::read_text),
    json::optional("system", &AgentJob::system, json::read_text),
    json::optional("context", &AgentJob::context, read_agent_job_context),
    json::optional("maxTurns", &AgentJob::max_turns, json::read_u64),
};

bool is_nonempty_string(const Generic& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string text_member(const Generic& object, std::string_view key) {
  return object.find(key)->get<std::string>();
}

} // namespace

Result<AgentJobMessage> read_agent_job_message(const Generic& value) {
  return kMessage.read(value);
}

Result<AgentJobContext> read_agent_job_context(const Generic& value) {
  return kContext.read(value);
}

Result<AgentJob> read_agent_job(const Generic& value) {
  // An empty array lacks the first field, which is required: the array is too short.
  if (value.is_array() && value.empty()) {
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("invalid length 0, expected {} with {} elements", kJob.expecting(),
                            kJob.names().size()));
  }
  return kJob.read(value);
}

RelayMessage parse_relay_message(std::string_view text) {
  if (text.size() > kMaxRelayMessageBytes) return RelayUnknown{};
  auto parsed = json::parse_relaxed(text);
  if (!parsed || !parsed->is_object()) return RelayUnknown{};
  const Generic& m = *parsed;
  auto v = m.find("v");
  if (v == m.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1) return RelayUnknown{};
  auto type_it = m.find("type");
  if (type_it == m.end() || !type_it->is_string()) return RelayUnknown{};
  const auto& type = type_it->get_ref<const std::string&>();

  if (type == "subscribed") {
    if (!is_nonempty_string(m, "deviceId")) return RelayUnknown{};
    return RelaySubscribed{text_member(m, "deviceId")};
  }
  if (type == "agent_job") {
    auto prompt = m.find("prompt");
    if (!is_nonempty_string(m, "jobId") || prompt == m.end() || !prompt->is_string())
      return RelayUnknown{};
    auto job = read_agent_job(m);
    if (!job) return RelayUnknown{};
    return RelayJob{std::move(*job)};
  }
  if (type == "agent_cancel") {
    if (!is_nonempty_string(m, "jobId")) return RelayUnknown{};
    return RelayCancel{text_member(m, "jobId")};
  }
  static constexpr std::array<std::string_view, 5> kIgnored = {
      "no_device", "job_accepted", "agent_event", "agent_error", "agent_done"};
  for (std::string_view ignored : kIgnored) {
    if (type == ignored) return RelayIgnored{};
  }
  return RelayUnknown{};
}

namespace {

// The outgoing messages keep their members in byte order of the keys (the order peers have always
// received): each writer below writes them in that order.
void write_event(json::Writer& w, const AgentEvent& event) {
  w.open_object();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, MessageStart>) {
          w.field<"kind", "message_start">();
        } else if constexpr (std::is_same_v<T, ContentDelta>) {
          w.field<"delta">(ev.delta);
          w.field<"kind", "content_delta">();
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          if (ev.input) w.field<"input">(*ev.input);
          w.field<"kind", "tool_use">();
          w.field<"toolId">(ev.tool_id);
          w.field<"toolName">(ev.tool_name);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          w.field<"kind", "tool_result">();
          w.field<"result">(ev.result);
          w.field<"toolId">(ev.tool_id);
        } else {
          static_assert(std::is_same_v<T, MessageDone>);
          w.field<"kind", "message_done">();
        }
      },
      event);
  w.close_object();
}

// `{` and the job id; the caller writes the members after "jobId" that sort before "type".
void open_envelope(json::Writer& w, std::string_view job_id) {
  w.open_object();
  w.field<"jobId">(job_id);
}

// "type" and "v", which sort after every other member of the envelopes, and `}`.
template <json::Text type> std::string close_envelope(json::Writer& w, std::string& out) {
  w.field<"type", type>();
  w.field<"v">(1);
  w.close_object();
  return std::move(out);
}

} // namespace

std::string encode_job_accepted(std::string_view job_id, std::int64_t now_unix_ms) {
  std::string out;
  json::Writer w(out);
  open_envelope(w, job_id);
  w.field<"ts">(static_cast<std::uint64_t>(now_unix_ms < 0 ? 0 : now_unix_ms));
  return close_envelope<"job_accepted">(w, out);
}

std::string encode_agent_event(std::string_view job_id, const AgentEvent& event) {
  std::string out;
  // The envelope and members come to under 96 bytes besides the texts; escapes may add more.
  std::size_t texts = job_id.size();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, ContentDelta>) {
          texts += ev.delta.size();
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          texts += ev.tool_id.size() + ev.tool_name.size();
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          texts += ev.tool_id.size() + ev.result.size();
        }
      },
      event);
  out.reserve(96 + texts + texts / 8);
  json::Writer w(out);
  w.open_object();
  w.key<"event">();
  write_event(w, event);
  w.field<"jobId">(job_id);
  return close_envelope<"agent_event">(w, out);
}

Generic agent_event_json(const AgentEvent& event) {
  std::string text;
  json::Writer w(text);
  write_event(w, event);
  auto value = json::parse_relaxed(text);
  return value ? std::move(*value) : Generic();
}

std::string encode_agent_done(std::string_view job_id, const std::optional<std::string>& summary,
                              const JobUsage& usage) {
  std::string out;
  json::Writer w(out);
  open_envelope(w, job_id);
  w.optional_field<"summary">(summary);
  w.field<"type", "agent_done">();
  if (usage.input_tokens || usage.output_tokens) {
    w.key<"usage">().open_object();
    w.optional_field<"inputTokens">(usage.input_tokens);
    w.optional_field<"outputTokens">(usage.output_tokens);
    w.close_object();
  }
  w.field<"v">(1);
  w.close_object();
  return out;
}

std::string encode_agent_error(std::string_view job_id, std::string_view code,
                               std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field<"code">(code);
  w.field<"jobId">(job_id);
  w.field<"message">(message);
  return close_envelope<"agent_error">(w, out);
}

} // namespace lm::relay
