#include "lm-relay/relay_message.h"

#include <array>
#include <type_traits>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json/writer.h"
#include "base/unicode.h"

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

Generic agent_event_json(const AgentEvent& event) {
  Generic e = Generic::object();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, MessageStart>) {
          e["kind"] = "message_start";
        } else if constexpr (std::is_same_v<T, ContentDelta>) {
          e["kind"] = "content_delta";
          e["delta"] = ev.delta;
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          e["kind"] = "tool_use";
          e["toolId"] = ev.tool_id;
          e["toolName"] = ev.tool_name;
          if (ev.input) e["input"] = *ev.input;
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          e["kind"] = "tool_result";
          e["toolId"] = ev.tool_id;
          e["result"] = ev.result;
        } else {
          static_assert(std::is_same_v<T, MessageDone>);
          e["kind"] = "message_done";
        }
      },
      event);
  return e;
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
          w.field("kind", "message_start");
        } else if constexpr (std::is_same_v<T, ContentDelta>) {
          w.field("delta", ev.delta);
          w.field("kind", "content_delta");
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          if (ev.input) w.field("input", *ev.input);
          w.field("kind", "tool_use");
          w.field("toolId", ev.tool_id);
          w.field("toolName", ev.tool_name);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          w.field("kind", "tool_result");
          w.field("result", ev.result);
          w.field("toolId", ev.tool_id);
        } else {
          static_assert(std::is_same_v<T, MessageDone>);
          w.field("kind", "message_done");
        }
      },
      event);
  w.close_object();
}

// `{` and the job id; the caller writes the members after "jobId" that sort before "type".
void open_envelope(json::Writer& w, std::string_view job_id) {
  w.open_object();
  w.field("jobId", job_id);
}

// "type" and "v", which sort after every other member of the envelopes, and `}`.
std::string close_envelope(json::Writer& w, std::string& out, std::string_view type) {
  w.field("type", type);
  w.field("v", 1);
  w.close_object();
  return std::move(out);
}

} // namespace

std::string encode_job_accepted(std::string_view job_id, std::int64_t now_unix_ms) {
  std::string out;
  json::Writer w(out);
  open_envelope(w, job_id);
  w.field("ts", static_cast<std::uint64_t>(now_unix_ms < 0 ? 0 : now_unix_ms));
  return close_envelope(w, out, "job_accepted");
}

namespace {

// The bytes copied as they are: printable ASCII other than the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  return table;
}();

// The end of the run of plain bytes that starts at `pos`.
std::size_t plain_run_end(std::string_view s, std::size_t pos) {
  const std::size_t n = s.size();
#if defined(__SSE2__)
  if (n >= 16) {
    // Sixteen bytes at a time; the last block is the text's last sixteen bytes, overlapping
    // what was read before. As signed bytes, 0x80 and above are negative: one compare finds
    // them with the controls.
    auto stops = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                       _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
      return static_cast<unsigned>(_mm_movemask_epi8(hit));
    };
    for (; pos + 16 <= n; pos += 16) {
      if (const unsigned mask = stops(pos); mask != 0)
        return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    if (pos == n) return n;
    const unsigned mask = stops(n - 16) >> (pos - (n - 16));
    return mask == 0 ? n : pos + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  const char* p = s.data();
  while (pos < n && kPlain[static_cast<unsigned char>(p[pos])]) ++pos;
  return pos;
}

// Appends `s` as a JSON string exactly as the JSON writer renders it (no ASCII escaping; the
// two-character escapes, other control characters as lower-case \u00xx). False, with `out`
// unspecified, when `s` is not valid UTF-8: the writer's replacement rules apply then.
bool append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  std::size_t run = 0; // start of the bytes not yet copied
  while (pos < s.size()) {
    pos = plain_run_end(s, pos);
    if (pos == s.size()) break;
    const auto c = static_cast<unsigned char>(s[pos]);
    if (c >= 0x80) {
      if (!unicode::decode_utf8(s, pos)) return false;
      continue;
    }
    out.append(s, run, pos - run);
    switch (c) {
    case '"':
      out.append("\\\"");
      break;
    case '\\':
      out.append("\\\\");
      break;
    case '\b':
      out.append("\\b");
      break;
    case '\f':
      out.append("\\f");
      break;
    case '\n':
      out.append("\\n");
      break;
    case '\r':
      out.append("\\r");
      break;
    case '\t':
      out.append("\\t");
      break;
    default:
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
    run = ++pos;
  }
  out.append(s.substr(run));
  out.push_back('"');
  return true;
}

// The event's members in the writer's (sorted) key order; false when a text is not valid UTF-8.
bool append_event_members(std::string& out, const AgentEvent& event) {
  return std::visit(
      [&](const auto& ev) -> bool {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, MessageStart>) {
          out.append(R"("kind":"message_start")");
          return true;
        } else if constexpr (std::is_same_v<T, ContentDelta>) {
          out.append(R"("delta":)");
          if (!append_json_string(out, ev.delta)) return false;
          out.append(R"(,"kind":"content_delta")");
          return true;
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          if (ev.input) out.append(R"("input":)").append(json::write(*ev.input)).push_back(',');
          out.append(R"("kind":"tool_use","toolId":)");
          if (!append_json_string(out, ev.tool_id)) return false;
          out.append(R"(,"toolName":)");
          return append_json_string(out, ev.tool_name);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          out.append(R"("kind":"tool_result","result":)");
          if (!append_json_string(out, ev.result)) return false;
          out.append(R"(,"toolId":)");
          return append_json_string(out, ev.tool_id);
        } else {
          static_assert(std::is_same_v<T, MessageDone>);
          out.append(R"("kind":"message_done")");
          return true;
        }
      },
      event);
}

} // namespace

std::string encode_agent_event(std::string_view job_id, const AgentEvent& event) {
  // Written straight into the text, in the writer's key order; the tree is built only for a text
  // that is not valid UTF-8.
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
  out.append(R"({"event":{)");
  if (append_event_members(out, event)) {
    out.append(R"(},"jobId":)");
    if (append_json_string(out, job_id)) {
      out.append(R"(,"type":"agent_event","v":1})");
      return out;
    }
  }
  out.clear();
  json::Writer w(out);
  w.open_object();
  w.key("event");
  write_event(w, event);
  w.field("jobId", job_id);
  return close_envelope(w, out, "agent_event");
}

std::string encode_agent_done(std::string_view job_id, const std::optional<std::string>& summary,
                              const JobUsage& usage) {
  std::string out;
  json::Writer w(out);
  open_envelope(w, job_id);
  w.optional_field("summary", summary);
  w.field("type", "agent_done");
  if (usage.input_tokens || usage.output_tokens) {
    w.key("usage").open_object();
    w.optional_field("inputTokens", usage.input_tokens);
    w.optional_field("outputTokens", usage.output_tokens);
    w.close_object();
  }
  w.field("v", 1);
  w.close_object();
  return out;
}

std::string encode_agent_error(std::string_view job_id, std::string_view code,
                               std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("code", code);
  w.field("jobId", job_id);
  w.field("message", message);
  return close_envelope(w, out, "agent_error");
}

} // namespace lm::relay
