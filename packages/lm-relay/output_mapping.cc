#include "lm-relay/output_mapping.h"

#include <array>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "loamstead-pty-core/output_record.h"
#include "loamstead-pty-core/redact.h"

namespace lm::relay {
namespace {

using json::Generic;

// The member `key` of `value`, or nullptr (also when `value` is not an object).
const Generic* member(const Generic& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

template <std::size_t N>
const Generic* first_present(const Generic& value, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const Generic* m = member(value, key)) return m;
  }
  return nullptr;
}

// Redaction of strings decoded from the record's JSON. Without any escape in the record's text,
// each decoded string stands verbatim in that already redacted text, and a scan of its own finds
// nothing more; with escapes, every decoded string is scanned again.
struct Decoded {
  bool rescan = true;

  std::string text(std::string s) const { return rescan ? pty_core::redact_text(s).text : s; }

  void leaves(Generic& value) const {
    if (!rescan) return;
    if (value.is_string()) {
      value = text(value.get<std::string>());
      return;
    }
    if (value.is_array() || value.is_object()) {
      for (auto& element : value) leaves(element);
    }
  }
};

std::string string_or(const Generic* v, std::string fallback) {
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return fallback;
}

// A text decoded from JSON becomes a delta when it is not blank.
void push_delta(const Decoded& decoded, std::vector<AgentEvent>& events, const std::string& text) {
  if (unicode::is_blank(text)) return;
  events.push_back(ContentDelta{decoded.text(text)});
}

std::string result_text(const Generic* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    std::string out;
    for (const Generic& part : *v) {
      if (part.is_string()) {
        out += part.get<std::string>();
      } else if (const Generic* text = member(part, "text"); text != nullptr && text->is_string()) {
        out += text->get<std::string>();
      } else {
        out += json::write(part);
      }
    }
    return out;
  }
  return json::write(*v);
}

void map_content_item(const Decoded& decoded, const Generic& item, bool quiet,
                      std::vector<AgentEvent>& events) {
  const Generic* type = member(item, "type");
  if (type == nullptr || !type->is_string()) return;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "text" || t == "output_text") {
    if (quiet) return;
    const Generic* text = member(item, "text");
    if (text == nullptr || !text->is_string()) text = member(item, "content");
    if (text == nullptr || !text->is_string()) return;
    push_delta(decoded, events, text->get<std::string>());
    return;
  }
  if (t == "tool_use" || t == "function_call") {
    static constexpr std::array<std::string_view, 4> kIds = {"id", "toolId", "tool_use_id",
                                                             "call_id"};
    static constexpr std::array<std::string_view, 2> kNames = {"name", "toolName"};
    static constexpr std::array<std::string_view, 3> kInputs = {"input", "arguments", "args"};
    ToolUse use;
    use.tool_id = string_or(first_present(item, kIds), "");
    const Generic* name = first_present(item, kNames);
    use.tool_name = name == nullptr ? "tool" : string_or(name, "tool");
    if (const Generic* input = first_present(item, kInputs)) {
      use.input = *input;
      decoded.leaves(*use.input);
    }
    events.push_back(std::move(use));
    return;
  }
  if (t == "tool_result" || t == "function_call_output") {
    static constexpr std::array<std::string_view, 4> kIds = {"tool_use_id", "toolId", "call_id",
                                                             "id"};
    static constexpr std::array<std::string_view, 3> kResults = {"content", "result", "output"};
    ToolResult result;
    result.tool_id = string_or(first_present(item, kIds), "");
    result.result = decoded.text(result_text(first_present(item, kResults)));
    events.push_back(std::move(result));
  }
}

const Generic* content_value(const Generic& value) {
  if (const Generic* message = member(value, "message")) {
    if (const Generic* content = member(*message, "content")) return content;
  }
  if (const Generic* content = member(value, "content")) return content;
  if (const Generic* payload = member(value, "payload")) return member(*payload, "content");
  return nullptr;
}

std::optional<std::string> effective_role(const pty_core::OutputRecord& record) {
  if (record.role) return record.role;
  if (record.kind == "system") return std::string("system");
  if (record.kind == "user" || record.kind == "human") return std::string("user");
  return std::nullopt;
}

void fallback_delta(const Decoded& decoded, const Generic& value, std::vector<AgentEvent>& events) {
  static constexpr std::array<std::string_view, 4> kKeys = {"delta", "text", "message", "content"};
  for (std::string_view key : kKeys) {
    const Generic* m = member(value, key);
    if (m != nullptr && m->is_string()) {
      push_delta(decoded, events, m->get<std::string>());
      return;
    }
  }
  if (const Generic* payload = member(value, "payload")) {
    const Generic* message = member(*payload, "message");
    if (message != nullptr && message->is_string())
      push_delta(decoded, events, message->get<std::string>());
  }
}

} // namespace

std::vector<AgentEvent> plain_text_events(std::string_view text) {
  std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return {};
  return {ContentDelta{std::string(trimmed)}};
}

std::vector<AgentEvent> map_cli_line(pty_core::AgentTool tool, std::string_view line,
                                     std::uint64_t& seq) {
  Generic line_value;
  auto record = pty_core::make_output_record(line, tool, kRecordFallbackSession, seq, &line_value);
  if (!record) return {};
  ++seq;
  if (record->kind == "text") return plain_text_events(record->text);

  std::optional<std::string> role = effective_role(*record);
  bool quiet = role && (*role == "user" || *role == "system");
  // With no flag the record's text is the line itself: its parsed value is already in hand.
  Result<Generic> parsed = record->flags.empty() ? Result<Generic>(std::move(line_value))
                                                 : json::parse_relaxed(record->text);
  if (!parsed) return plain_text_events(record->text);
  Decoded decoded{record->text.find('\\') != std::string::npos};

  std::vector<AgentEvent> events;
  if (const Generic* content = content_value(*parsed)) {
    if (content->is_array()) {
      for (const Generic& item : *content) map_content_item(decoded, item, quiet, events);
    } else if (content->is_string() && !quiet) {
      push_delta(decoded, events, content->get<std::string>());
    }
  }
  if (!events.empty() || quiet) return events;
  fallback_delta(decoded, *parsed, events);
  return events;
}

} // namespace lm::relay
