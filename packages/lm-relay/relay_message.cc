#include "lm-relay/relay_message.h"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#include "base/json/writer.h"

namespace lm::relay {
namespace {

using json::Generic;

std::string describe(const Generic& v) {
  if (v.is_array()) return "sequence";
  if (v.is_object()) return "map";
  return json::describe(json::Value(v));
}

tl::unexpected<Error> type_error(const Generic& v, std::string_view expected) {
  return fail(ErrorCode::kInvalidArgument, "invalid type: ", describe(v), ", expected ", expected);
}

[[nodiscard]] Result<std::string> read_text(const Generic& v) {
  if (!v.is_string()) return type_error(v, "a string");
  return v.get<std::string>();
}

[[nodiscard]] Result<std::optional<std::string>> read_optional_text(const Generic& v) {
  if (v.is_null()) return std::optional<std::string>{};
  LM_TRY_ASSIGN(std::string s, read_text(v));
  return std::optional<std::string>(std::move(s));
}

[[nodiscard]] Result<std::optional<std::uint64_t>> read_optional_u64(const Generic& v) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  if (v.is_number_unsigned()) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return std::optional<std::uint64_t>(v.get<std::uint64_t>());
    return fail(ErrorCode::kInvalidArgument, "invalid value: ", describe(v), ", expected u64");
  }
  return type_error(v, "u64");
}

// The fields of a record: by key in an object, by position in an array.
template <std::size_t N>
[[nodiscard]] Result<std::array<const Generic*, N>>
locate(const Generic& v, std::string_view expecting, const std::array<std::string_view, N>& names) {
  std::array<const Generic*, N> found{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(names[i]);
      if (it != v.end()) found[i] = &*it;
    }
    return found;
  }
  if (v.is_array()) {
    if (v.size() > N) {
      return fail(
          ErrorCode::kInvalidArgument,
          fmt::format("invalid length {}, expected {} with {} elements", v.size(), expecting, N));
    }
    for (std::size_t i = 0; i < v.size(); ++i) found[i] = &v[i];
    return found;
  }
  return type_error(v, expecting);
}

// A text field: absent gives the empty text, null or another type is an error.
[[nodiscard]] Result<std::string> text_or_empty(const Generic* v) {
  if (v == nullptr) return std::string();
  return read_text(*v);
}

constexpr std::array<std::string_view, 10> kJobFields = {
    "jobId",          "orgId",  "userId", "deviceId", "tool",
    "conversationId", "prompt", "system", "context",  "maxTurns"};
constexpr std::array<std::string_view, 2> kContextFields = {"messages", "cwd"};
constexpr std::array<std::string_view, 2> kMessageFields = {"role", "content"};

bool is_nonempty_string(const Generic& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string text_member(const Generic& object, std::string_view key) {
  return object.find(key)->get<std::string>();
}

} // namespace

Result<AgentJobMessage> read_agent_job_message(const Generic& value) {
  LM_TRY_ASSIGN(auto f, locate(value, "struct AgentJobMessage", kMessageFields));
  AgentJobMessage m;
  LM_TRY_ASSIGN(m.role, text_or_empty(f[0]));
  LM_TRY_ASSIGN(m.content, text_or_empty(f[1]));
  return m;
}

Result<AgentJobContext> read_agent_job_context(const Generic& value) {
  LM_TRY_ASSIGN(auto f, locate(value, "struct AgentJobContext", kContextFields));
  AgentJobContext c;
  if (f[0] != nullptr) {
    if (!f[0]->is_array()) return type_error(*f[0], "a sequence");
    for (const Generic& element : *f[0]) {
      LM_TRY_ASSIGN(AgentJobMessage m, read_agent_job_message(element));
      c.messages.push_back(std::move(m));
    }
  }
  if (f[1] != nullptr) {
    LM_TRY_ASSIGN(c.cwd, read_optional_text(*f[1]));
  }
  return c;
}

Result<AgentJob> read_agent_job(const Generic& value) {
  if (value.is_array() && value.empty()) {
    return fail(ErrorCode::kInvalidArgument,
                "invalid length 0, expected struct AgentJob with 10 elements");
  }
  LM_TRY_ASSIGN(auto f, locate(value, "struct AgentJob", kJobFields));
  AgentJob job;
  if (f[0] == nullptr) return fail(ErrorCode::kInvalidArgument, "missing field `jobId`");
  LM_TRY_ASSIGN(job.job_id, read_text(*f[0]));
  LM_TRY_ASSIGN(job.org_id, text_or_empty(f[1]));
  LM_TRY_ASSIGN(job.user_id, text_or_empty(f[2]));
  LM_TRY_ASSIGN(job.device_id, text_or_empty(f[3]));
  LM_TRY_ASSIGN(job.tool, text_or_empty(f[4]));
  LM_TRY_ASSIGN(job.conversation_id, text_or_empty(f[5]));
  LM_TRY_ASSIGN(job.prompt, text_or_empty(f[6]));
  if (f[7] != nullptr) {
    LM_TRY_ASSIGN(job.system, read_optional_text(*f[7]));
  }
  if (f[8] != nullptr && !f[8]->is_null()) {
    if (!f[8]->is_object() && !f[8]->is_array()) return type_error(*f[8], "struct AgentJobContext");
    LM_TRY_ASSIGN(AgentJobContext context, read_agent_job_context(*f[8]));
    job.context = std::move(context);
  }
  if (f[9] != nullptr) {
    LM_TRY_ASSIGN(job.max_turns, read_optional_u64(*f[9]));
  }
  return job;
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
