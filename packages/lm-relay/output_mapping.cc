#include "lm-relay/output_mapping.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/unicode.h"
#include "lm-relay/json_line_view.h"
#include "loamstead-pty-core/key_block.h"
#include "loamstead-pty-core/output_record.h"
#include "loamstead-pty-core/redact.h"

namespace lm::relay {
namespace {

using json::Generic;

// ---- The mapping's decisions ----
//
// Which members are read, in which order, and what a kind or role means: both readings of a line
// (the view of it, and the tree the tests hold the view against) take these from here.

// A top-level member, or a member of one ("message", then its "content").
struct Path {
  std::string_view outer;
  std::string_view inner = {};
};

template <std::size_t N>
constexpr bool is_one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::ranges::any_of(names, [name](std::string_view n) { return n == name; });
}

// A record's kind is named by pty_core::kRecordKindKeys; its role by "role" in its "message",
// else by a non-empty top-level "role".
constexpr std::string_view kRoleKey = "role";
constexpr std::string_view kRoleHolder = "message";

// A record that names no role takes one from its kind.
struct KindRole {
  std::string_view kind;
  std::string_view role;
};
constexpr std::array<KindRole, 3> kRoleOfKind = {
    {{"system", "system"}, {"user", "user"}, {"human", "user"}}};

// The roles whose text is not the tool's answer: their content gives no delta (tool calls and
// results still count).
constexpr std::array<std::string_view, 2> kQuietRoles = {"user", "system"};

// Where a record's content lies: the first of these present. An array of items, or a string.
constexpr std::array<Path, 3> kContentPaths = {
    {{"message", "content"}, {"content"}, {"payload", "content"}}};

// When the content gives no event and the role is not quiet: the first of these that is a string
// is the delta.
constexpr std::array<Path, 5> kLooseTextPaths = {
    {{"delta"}, {"text"}, {"message"}, {"content"}, {"payload", "message"}}};

// The member of a content item that names its type.
constexpr std::string_view kItemTypeKey = "type";

// Text items: the first of their keys that is a string.
constexpr std::array<std::string_view, 2> kTextItemTypes = {"text", "output_text"};
constexpr std::array<std::string_view, 2> kTextItemKeys = {"text", "content"};

// Tool calls: id, name and input each from the first of their keys present.
constexpr std::array<std::string_view, 2> kToolUseTypes = {"tool_use", "function_call"};
constexpr std::array<std::string_view, 4> kToolUseIdKeys = {"id", "toolId", "tool_use_id",
                                                            "call_id"};
constexpr std::array<std::string_view, 2> kToolUseNameKeys = {"name", "toolName"};
constexpr std::array<std::string_view, 3> kToolUseInputKeys = {"input", "arguments", "args"};
constexpr std::string_view kUnnamedTool = "tool";

// Tool results: id and result each from the first of their keys present.
constexpr std::array<std::string_view, 2> kToolResultTypes = {"tool_result",
                                                              "function_call_output"};
constexpr std::array<std::string_view, 4> kToolResultIdKeys = {"tool_use_id", "toolId", "call_id",
                                                               "id"};
constexpr std::array<std::string_view, 3> kToolResultKeys = {"content", "result", "output"};

// In a result made of parts, the member of a part that holds its text.
constexpr std::string_view kPartTextKey = "text";

// Kinds whose records report an error and nothing else.
constexpr std::array<std::string_view, 2> kErrorKinds = {"error", "turn.failed"};

// Claude Code: a record of a subagent (started by the model's Task tool) names the tool call it
// runs under here; the main conversation's records hold null.
constexpr std::string_view kParentToolKey = "parent_tool_use_id";
// Claude Code's own notices (an API error, a missing login) come as assistant records of its
// made-up model, flagged as errors.
constexpr std::string_view kApiErrorKey = "is_api_error_message";
constexpr std::string_view kModelKey = "model";
constexpr std::string_view kSyntheticModel = "<synthetic>";
constexpr std::string_view kAssistantKind = "assistant";

// Kinds whose records may carry what the content shapes do not find: the tools' own records.
constexpr std::array<std::string_view, 6> kToolRecordKinds = {
    "item.started", "item.updated", "item.completed", "tool_use", "tool_result", "result"};

std::optional<std::string> effective_role(std::optional<std::string> role, std::string_view kind) {
  if (role) return role;
  for (const KindRole& k : kRoleOfKind) {
    if (k.kind == kind) return std::string(k.role);
  }
  return std::nullopt;
}

bool is_quiet(const std::optional<std::string>& role) {
  return role && is_one_of(kQuietRoles, *role);
}

bool is_error_kind(std::string_view kind) {
  return is_one_of(kErrorKinds, kind);
}

bool is_tool_record_kind(std::string_view kind) {
  return is_one_of(kToolRecordKinds, kind);
}

// Trimming of White_Space with a fast answer for the usual text, whose first and last bytes are
// ASCII characters other than white space: it stays as it is.
std::string_view trim(std::string_view text) {
  static const std::array<bool, 128> kAsciiSpace = [] {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c < 128; ++c) table[c] = unicode::is_white_space(c);
    return table;
  }();
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first < 0x80 && last < 0x80 && !kAsciiSpace[first] && !kAsciiSpace[last]) return text;
  }
  return unicode::trim_white_space(text);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

// The content delta of a line of plain text: the line as the tool printed it, its line feed
// included, so a plain answer's deltas join to the answer with its layout (indentation, blank
// lines). `owner`: as for plain_text_into.
void plain_line_into(std::string_view text, std::string* owner, std::vector<AgentEvent>& events) {
  std::string delta;
  if (owner != nullptr && text.data() >= owner->data() &&
      text.data() + text.size() <= owner->data() + owner->size()) {
    const auto start = static_cast<std::size_t>(text.data() - owner->data());
    const std::size_t size = text.size();
    owner->resize(start + size);
    owner->erase(0, start);
    delta = std::move(*owner);
  } else {
    delta.assign(text);
  }
  delta += '\n';
  events.emplace_back(ContentDelta{std::move(delta)});
}

// The bytes a text takes inside a JSON string as the event writer writes it (no ASCII escaping;
// the two-character escapes; other control characters as \u00xx).
std::size_t encoded_size(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20) {
      n += 6;
    } else {
      n += 1;
    }
  }
  return n;
}

// Cuts `text` at a character boundary so that it takes at most `bound` bytes encoded.
void bound_encoded(std::string& text, std::size_t bound) {
  if (text.size() * 6 <= bound || encoded_size(text) <= bound) return;
  std::size_t n = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const std::size_t one = encoded_size(std::string_view(text).substr(i, 1));
    if (n + one > bound) break;
    n += one;
  }
  if (i < text.size()) text.resize(unicode::cut_at_char_boundary(text, i).size());
}

// The strings of a JSON value, names left alone.
void string_leaves(Generic& value, std::vector<std::string*>& out) {
  if (value.is_string()) {
    out.push_back(&value.get_ref<std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) string_leaves(element, out);
  }
}

// A tool input that takes at most `bound` bytes written: its longest strings are cut first;
// should its shape alone be larger, it goes as its JSON text, cut.
void bound_input(Generic& input, std::size_t bound) {
  std::size_t size = json::write(input).size();
  if (size <= bound) return;
  std::vector<std::string*> leaves;
  string_leaves(input, leaves);
  std::ranges::sort(
      leaves, [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
  for (std::string* leaf : leaves) {
    if (size <= bound) break;
    const std::size_t before = encoded_size(*leaf);
    const std::size_t excess = size - bound;
    bound_encoded(*leaf, before > excess ? before - excess : 0);
    size = size - before + encoded_size(*leaf);
  }
  if (size <= bound) return;
  std::string text = json::write(input);
  bound_encoded(text, bound - 2);
  input = Generic(std::move(text));
}

} // namespace

void bound_event(AgentEvent& event) {
  std::visit(
      [](auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, ContentDelta>) {
          bound_encoded(ev.delta, kMaxEventTextBytes);
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          bound_encoded(ev.tool_id, kMaxEventLabelBytes);
          bound_encoded(ev.tool_name, kMaxEventLabelBytes);
          if (ev.input) bound_input(*ev.input, kMaxEventTextBytes);
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          bound_encoded(ev.tool_id, kMaxEventLabelBytes);
          bound_encoded(ev.result, kMaxEventTextBytes);
        }
      },
      event);
}

namespace {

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

const Generic* at(const Generic& value, const Path& path) {
  const Generic* outer = member(value, path.outer);
  if (outer == nullptr || path.inner.empty()) return outer;
  return member(*outer, path.inner);
}

template <std::size_t N>
const Generic* first_string(const Generic& value, const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const Generic* m = member(value, key); m != nullptr && m->is_string()) return m;
  }
  return nullptr;
}

// A text an event carries, as it may leave: redacted on its own, and cut to the record cap at a
// character boundary.
std::string outgoing(std::string text) {
  pty_core::Redaction r = pty_core::redact_text_changes(text);
  if (!r.kinds.empty()) text = std::move(r.text);
  if (text.size() > pty_core::kMaxRecordTextBytes)
    text.resize(unicode::cut_at_char_boundary(text, pty_core::kMaxRecordTextBytes).size());
  return text;
}

void redact_leaves(Generic& value);

// One member of an object with a string value. Name and value are redacted each as decoded text
// (white space and marks as they are, not as JSON escapes), then once more as the pair they are
// written as, so a rule that reads the member's name (a secret word in it) still sees it. When
// the rules leave no single member of a string behind, the first step stands.
void redact_member(std::string& name, Generic& value) {
  name = outgoing(std::move(name));
  value = outgoing(value.get<std::string>());
  std::string pair = json::write(Generic(name)) + ":" + json::write(value);
  pty_core::Redaction r = pty_core::redact_text_changes(pair);
  if (r.kinds.empty()) return;
  Result<Generic> parsed = json::parse_relaxed("{" + r.text + "}");
  if (parsed && parsed->size() == 1 && parsed->begin().value().is_string()) {
    name = parsed->begin().key();
    value = parsed->begin().value();
  }
}

// Every string of `value` (names included) redacted; strings in objects with their names.
void redact_leaves(Generic& value) {
  if (value.is_string()) {
    value = outgoing(value.get<std::string>());
  } else if (value.is_array()) {
    for (auto& element : value) redact_leaves(element);
  } else if (value.is_object()) {
    Generic out = Generic::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string name = it.key();
      Generic member = std::move(it.value());
      if (member.is_string()) {
        redact_member(name, member);
      } else {
        name = outgoing(std::move(name));
        redact_leaves(member);
      }
      out[name] = std::move(member);
    }
    value = std::move(out);
  }
}

// A tool input as it may leave: every string in it redacted on its own, a member's string with
// the member's name (redact_member). Redacting its JSON text whole would let a rule that takes a
// value up to the next white space run over quotes into the next member, and the text might
// still read as JSON of another shape.
void redact_input(Generic& input) {
  redact_leaves(input);
}

std::string string_or(const Generic* v, std::string fallback) {
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return fallback;
}

// A text decoded from the line becomes a delta when it is not blank.
void push_delta(std::vector<AgentEvent>& events, const std::string& text) {
  if (is_blank(text)) return;
  events.emplace_back(ContentDelta{outgoing(text)});
}

void push_error(std::vector<std::string>* errors, const std::string& text) {
  if (errors == nullptr || is_blank(text)) return;
  errors->push_back(outgoing(text));
}

std::string result_text(const Generic* v) {
  if (v == nullptr || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_array()) {
    std::string out;
    for (const Generic& part : *v) {
      if (part.is_string()) {
        out += part.get<std::string>();
      } else if (const Generic* text = member(part, kPartTextKey);
                 text != nullptr && text->is_string()) {
        out += text->get<std::string>();
      } else {
        out += json::write(part);
      }
    }
    return out;
  }
  return json::write(*v);
}

void map_content_item(const Generic& item, bool quiet, std::vector<AgentEvent>& events) {
  const Generic* type = member(item, kItemTypeKey);
  if (type == nullptr || !type->is_string()) return;
  const auto& t = type->get_ref<const std::string&>();
  if (is_one_of(kTextItemTypes, t)) {
    if (quiet) return;
    if (const Generic* text = first_string(item, kTextItemKeys))
      push_delta(events, text->get<std::string>());
    return;
  }
  if (is_one_of(kToolUseTypes, t)) {
    ToolUse use;
    use.tool_id = outgoing(string_or(first_present(item, kToolUseIdKeys), ""));
    use.tool_name =
        outgoing(string_or(first_present(item, kToolUseNameKeys), std::string(kUnnamedTool)));
    if (const Generic* input = first_present(item, kToolUseInputKeys)) {
      use.input = *input;
      redact_input(*use.input);
    }
    events.emplace_back(std::move(use));
    return;
  }
  if (is_one_of(kToolResultTypes, t)) {
    ToolResult result;
    result.tool_id = outgoing(string_or(first_present(item, kToolResultIdKeys), ""));
    result.result = outgoing(result_text(first_present(item, kToolResultKeys)));
    events.emplace_back(std::move(result));
  }
}

const Generic* content_value(const Generic& value) {
  for (const Path& path : kContentPaths) {
    if (const Generic* content = at(value, path)) return content;
  }
  return nullptr;
}

void fallback_delta(const Generic& value, std::vector<AgentEvent>& events) {
  for (const Path& path : kLooseTextPaths) {
    if (const Generic* m = at(value, path); m != nullptr && m->is_string()) {
      push_delta(events, m->get<std::string>());
      return;
    }
  }
}

// The content arrays, content strings and the string members of the common streaming shapes.
void content_events(const Generic& parsed, bool quiet, std::vector<AgentEvent>& events) {
  if (const Generic* content = content_value(parsed)) {
    if (content->is_array()) {
      for (const Generic& item : *content) map_content_item(item, quiet, events);
    } else if (content->is_string() && !quiet) {
      push_delta(events, content->get<std::string>());
    }
  }
  if (!events.empty() || quiet) return;
  fallback_delta(parsed, events);
}

// ---- Records of the tools' own event streams ----
//
// Codex (`exec --json`): "thread.started", "turn.started", "item.started" / "item.updated" /
// "item.completed" with an "item" of a type, "turn.completed", "turn.failed" and "error"
// notices. Gemini (`--output-format stream-json`): "tool_use", "tool_result", "result" and
// "error" records. Claude Code: the "result" record, which reports a failed run. Errors the tool
// reports are kept apart from the answer: they never become content.

// The "message" string of `value`, else that of its "error" object, else the "error" string.
std::string error_message(const Generic& value) {
  if (const Generic* m = member(value, "message"); m != nullptr && m->is_string())
    return m->get<std::string>();
  if (const Generic* e = member(value, "error")) {
    if (e->is_string()) return e->get<std::string>();
    if (const Generic* m = member(*e, "message"); m != nullptr && m->is_string())
      return m->get<std::string>();
  }
  return {};
}

void error_record(const Generic& value, std::vector<std::string>* errors) {
  push_error(errors, error_message(value));
}

// A command's output with its end: "exit code N" on a line of its own, or the status of a
// command that did not run to an exit ("declined", "failed").
std::string command_result(const Generic& item) {
  std::string out = string_or(member(item, "aggregated_output"), "");
  std::string end;
  if (const Generic* code = member(item, "exit_code"); code != nullptr && code->is_number()) {
    end = "exit code " + json::write(*code);
  } else if (std::string status = string_or(member(item, "status"), "");
             !status.empty() && status != "completed" && status != "in_progress") {
    end = status;
  }
  if (end.empty()) return out;
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out + end;
}

// The text parts of an MCP tool's result ({"content":[{"type":"text","text":...},...]}), or its
// error message.
std::string mcp_result(const Generic& item) {
  if (const Generic* result = member(item, "result"); result != nullptr && !result->is_null()) {
    if (const Generic* content = member(*result, "content")) return result_text(content);
    return result_text(result);
  }
  return error_message(item);
}

void item_record(const Generic& value, std::string_view kind, bool quiet,
                 std::vector<AgentEvent>& events, std::vector<std::string>* errors) {
  const Generic* item = member(value, "item");
  if (item == nullptr) return;
  const std::string type = string_or(member(*item, "type"), "");
  const bool started = kind == "item.started";
  const bool completed = kind == "item.completed";
  const std::string id = outgoing(string_or(member(*item, "id"), ""));
  auto use = [&](std::string name, Generic input) {
    events.emplace_back(ToolUse{id, outgoing(std::move(name)), std::move(input)});
    redact_input(*std::get<ToolUse>(events.back()).input);
  };
  auto result = [&](std::string text) {
    events.emplace_back(ToolResult{id, outgoing(std::move(text))});
  };
  if (type == "agent_message") {
    if (completed && !quiet) push_delta(events, string_or(member(*item, "text"), ""));
  } else if (type == "error") {
    if (completed) push_error(errors, string_or(member(*item, "message"), ""));
  } else if (type == "command_execution") {
    if (started) {
      use("command_execution", Generic{{"command", string_or(member(*item, "command"), "")}});
    } else if (completed) {
      result(command_result(*item));
    }
  } else if (type == "mcp_tool_call") {
    if (started) {
      const Generic* arguments = member(*item, "arguments");
      use(string_or(member(*item, "tool"), "tool"), arguments ? *arguments : Generic());
    } else if (completed) {
      result(mcp_result(*item));
    }
  } else if (type == "web_search") {
    if (started) {
      use("web_search", Generic{{"query", string_or(member(*item, "query"), "")}});
    } else if (completed) {
      result(string_or(member(*item, "query"), ""));
    }
  } else if (type == "file_change") {
    if (completed) {
      const Generic* changes = member(*item, "changes");
      use("file_change", Generic{{"changes", changes ? *changes : Generic::array()}});
      result(string_or(member(*item, "status"), ""));
    }
  }
}

void tool_record(const Generic& value, std::string_view kind, bool quiet,
                 std::vector<AgentEvent>& events, std::vector<std::string>* errors) {
  if (kind == "tool_use") {
    const Generic* name = member(value, "tool_name");
    const Generic* id = member(value, "tool_id");
    if (name == nullptr && id == nullptr) return;
    ToolUse use{outgoing(string_or(id, "")), outgoing(string_or(name, "tool")), std::nullopt};
    if (const Generic* parameters = member(value, "parameters")) {
      use.input = *parameters;
      redact_input(*use.input);
    }
    events.emplace_back(std::move(use));
  } else if (kind == "tool_result") {
    const Generic* id = member(value, "tool_id");
    if (id == nullptr) return;
    const Generic* output = member(value, "output");
    std::string text =
        output != nullptr && !output->is_null() ? result_text(output) : error_message(value);
    events.emplace_back(ToolResult{outgoing(string_or(id, "")), outgoing(std::move(text))});
  } else if (kind == "result") {
    const Generic* is_error = member(value, "is_error");
    const bool failed = (is_error != nullptr && is_error->is_boolean() && is_error->get<bool>()) ||
                        string_or(member(value, "status"), "") == "error";
    if (!failed) return;
    std::string text = error_message(value);
    if (text.empty()) text = string_or(member(value, "result"), "");
    if (const Generic* list = member(value, "errors"); text.empty() && list && list->is_array()) {
      for (const Generic& e : *list) {
        if (!e.is_string()) continue;
        if (!text.empty()) text += '\n';
        text += e.get<std::string>();
      }
    }
    if (text.empty()) text = string_or(member(value, "subtype"), "the tool reported an error");
    push_error(errors, text);
  } else {
    item_record(value, kind, quiet, events, errors);
  }
}

// A subagent's record: not the answer, and none of its tool calls are the job's.
bool is_subagent_record(const Generic& value) {
  const Generic* parent = member(value, kParentToolKey);
  return parent != nullptr && !parent->is_null();
}

// Claude Code's notice of a failure, written as an assistant record.
bool is_notice_record(const Generic& value, std::string_view kind) {
  if (kind != kAssistantKind) return false;
  if (const Generic* flag = member(value, kApiErrorKey);
      flag != nullptr && flag->is_boolean() && flag->get<bool>())
    return true;
  const Generic* model = at(value, Path{kRoleHolder, kModelKey});
  return model != nullptr && model->is_string() &&
         model->get_ref<const std::string&>() == kSyntheticModel;
}

// The notice's text items, one line each, are the failure's message.
void notice_record(const Generic& value, std::vector<std::string>* errors) {
  std::string text;
  if (const Generic* content = content_value(value); content != nullptr && content->is_array()) {
    for (const Generic& item : *content) {
      const Generic* type = member(item, kItemTypeKey);
      if (type == nullptr || !type->is_string() ||
          !is_one_of(kTextItemTypes, type->get<std::string>()))
        continue;
      if (const Generic* t = first_string(item, kTextItemKeys)) {
        if (!text.empty()) text += '\n';
        text += t->get<std::string>();
      }
    }
  } else if (content != nullptr && content->is_string()) {
    text = content->get<std::string>();
  }
  if (is_blank(text)) text = error_message(value);
  push_error(errors, text);
}

// The events of a JSON object line read whole: an error record gives its error alone; otherwise
// the content shapes, and where they find nothing, the tools' own records.
void tree_events(const Generic& parsed, std::string_view kind, bool quiet,
                 std::vector<AgentEvent>& events, std::vector<std::string>* errors) {
  if (is_subagent_record(parsed)) return;
  if (is_notice_record(parsed, kind)) return notice_record(parsed, errors);
  if (is_error_kind(kind)) return error_record(parsed, errors);
  content_events(parsed, quiet, events);
  if (events.empty() && is_tool_record_kind(kind)) tool_record(parsed, kind, quiet, events, errors);
}

// The line through the output record and the JSON tree of the line as read (before redaction):
// the full reader's answer, for the lines the view leaves to it. `line`: without its line ending,
// not blank.
void map_with_tree(pty_core::AgentTool tool, std::string_view line, std::uint64_t& seq,
                   std::vector<AgentEvent>& events, std::vector<std::string>* errors) {
  Generic line_value;
  auto record = pty_core::make_output_record(line, tool, kRecordFallbackSession, seq, &line_value);
  if (!record) return;
  ++seq;
  if (record->kind == pty_core::kTextKind) {
    // A JSON record of kind "text" is its whole line, trimmed; any other line is plain text.
    if (line_value.is_object()) {
      events = plain_text_events(record->text);
    } else {
      plain_line_into(record->text, nullptr, events);
    }
    return;
  }
  bool quiet = is_quiet(effective_role(record->role, record->kind));
  tree_events(line_value, record->kind, quiet, events, errors);
}

// ---- The same mapping over a view of the line (no tree) ----

using Index = std::uint32_t;
constexpr Index kAbsent = JsonLineView::kAbsent;

// The top-level members that the record's labels and the mapping read, found in one pass: the
// kind keys first (in the order they are tried), then the role, then the outer members of the
// content and loose text paths, each name once.
constexpr std::size_t kKindSlots = pty_core::kRecordKindKeys.size();
constexpr std::size_t kMaxTopKeys = kKindSlots + 4 + kContentPaths.size() + kLooseTextPaths.size();

struct TopKeys {
  std::array<std::string_view, kMaxTopKeys> names{};
  std::size_t count = 0;

  constexpr std::size_t slot(std::string_view name) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (names[i] == name) return i;
    }
    return count;
  }
  constexpr void add(std::string_view name) {
    if (slot(name) == count) names[count++] = name;
  }
};

constexpr TopKeys kTop = [] {
  TopKeys top;
  for (std::string_view key : pty_core::kRecordKindKeys) top.add(key);
  top.add(kRoleKey);
  top.add(kRoleHolder);
  for (const Path& path : kContentPaths) top.add(path.outer);
  for (const Path& path : kLooseTextPaths) top.add(path.outer);
  top.add(kParentToolKey);
  top.add(kApiErrorKey);
  return top;
}();
static_assert(kTop.count == kKindSlots + 8 && kTop.slot(kRoleKey) == kKindSlots,
              "the kind keys are distinct and come first, the role next");
constexpr std::size_t kRoleSlot = kTop.slot(kRoleKey);
constexpr std::size_t kRoleHolderSlot = kTop.slot(kRoleHolder);
constexpr std::size_t kParentToolSlot = kTop.slot(kParentToolKey);
constexpr std::size_t kApiErrorSlot = kTop.slot(kApiErrorKey);

using TopLevel = std::array<Index, kTop.count>;

// The slot of a top-level member name, or kTop.count for a name the mapping does not read.
std::size_t top_slot(std::string_view name) {
  // By length and first letter first: most names of a line are read by nothing.
  static constexpr auto kLengths = [] {
    std::array<bool, 32> lengths{};
    for (std::size_t i = 0; i < kTop.count; ++i) lengths[kTop.names[i].size()] = true;
    return lengths;
  }();
  if (name.size() >= kLengths.size() || !kLengths[name.size()]) return kTop.count;
  for (std::size_t i = 0; i < kTop.count; ++i) {
    const std::string_view key = kTop.names[i];
    if (key.size() == name.size() && key[0] == name[0] && key == name) return i;
  }
  return kTop.count;
}

// The slots of the paths' outer members.
template <std::size_t N>
constexpr std::array<std::size_t, N> slots_of(const std::array<Path, N>& paths) {
  std::array<std::size_t, N> slots{};
  for (std::size_t i = 0; i < N; ++i) slots[i] = kTop.slot(paths[i].outer);
  return slots;
}
constexpr auto kContentSlots = slots_of(kContentPaths);
constexpr auto kLooseTextSlots = slots_of(kLooseTextPaths);

TopLevel top_level(const JsonLineView& view) {
  TopLevel top;
  top.fill(kAbsent);
  view.for_each_member(0, [&](std::string_view name, Index value) {
    // The last of repeated names, as the reader keeps it.
    if (std::size_t key = top_slot(name); key < kTop.count) top[key] = value;
  });
  return top;
}

// Reads one line's events from its view. `ok` turns false when a value needs the full reader.
class ViewMapper {
public:
  // `top`: the top-level members of `view`.
  ViewMapper(const JsonLineView& view, const TopLevel& top, bool quiet)
      : v_(view), top_(top), quiet_(quiet) {}

  bool ok = true;

  // Into `events`, which is empty.
  void events(std::vector<AgentEvent>& events) {
    if (Index content = content_value(); content != kAbsent) {
      if (v_.kind(content) == JsonLineView::Kind::kArray) {
        v_.for_each_element(content, [&](Index item) { map_item(item, events); });
      } else if (v_.is_string(content) && !quiet_) {
        push(events, content);
      }
    }
    if (!events.empty() || quiet_) return;
    for (std::size_t i = 0; i < kLooseTextPaths.size(); ++i) {
      if (Index text = at(kLooseTextSlots[i], kLooseTextPaths[i]); v_.is_string(text)) {
        push(events, text);
        return;
      }
    }
  }

private:
  Index at(std::size_t slot, const Path& path) const {
    return path.inner.empty() ? top_[slot] : v_.member(top_[slot], path.inner);
  }

  Index content_value() const {
    for (std::size_t i = 0; i < kContentPaths.size(); ++i) {
      if (Index content = at(kContentSlots[i], kContentPaths[i]); content != kAbsent)
        return content;
    }
    return kAbsent;
  }

  template <std::size_t N>
  Index first_string(Index item, const std::array<std::string_view, N>& keys) const {
    for (std::string_view key : keys) {
      if (Index m = v_.member(item, key); v_.is_string(m)) return m;
    }
    return kAbsent;
  }

  void push(std::vector<AgentEvent>& events, Index string) {
    std::string_view text = v_.text(string, scratch_);
    if (is_blank(text)) return;
    events.emplace_back(ContentDelta{outgoing(std::string(text))});
  }

  std::string string_or(Index index, std::string_view fallback) const {
    return v_.is_string(index) ? v_.text(index) : std::string(fallback);
  }

  // The value as the full reader would hold it.
  std::optional<Generic> value(Index index) {
    if (v_.is_string(index)) return Generic(v_.text(index));
    Result<Generic> parsed = json::parse_relaxed(v_.raw(index));
    if (!parsed) {
      ok = false;
      return std::nullopt;
    }
    return std::move(*parsed);
  }

  // The compact JSON text of a value that is no string.
  std::string compact(Index index) {
    std::string_view raw = v_.raw(index);
    switch (v_.kind(index)) {
    case JsonLineView::Kind::kTrue:
    case JsonLineView::Kind::kFalse:
    case JsonLineView::Kind::kNull:
      return std::string(raw);
    case JsonLineView::Kind::kNumber:
      // A short integer is written as it was read; "-0" is the integer 0.
      if (raw.size() <= 18 && raw.find_first_of(".eE") == std::string_view::npos && raw != "-0")
        return std::string(raw);
      [[fallthrough]];
    default: {
      std::optional<Generic> parsed = value(index);
      return parsed ? json::write(*parsed) : std::string();
    }
    }
  }

  std::string result_text(Index index) {
    if (index == kAbsent || v_.kind(index) == JsonLineView::Kind::kNull) return {};
    if (v_.is_string(index)) return v_.text(index);
    if (v_.kind(index) == JsonLineView::Kind::kArray) {
      std::string out;
      v_.for_each_element(index, [&](Index part) {
        if (v_.is_string(part)) {
          out += v_.text(part, scratch_);
        } else if (Index text = v_.member(part, kPartTextKey); v_.is_string(text)) {
          out += v_.text(text, scratch_);
        } else {
          out += compact(part);
        }
      });
      return out;
    }
    return compact(index);
  }

  void map_item(Index item, std::vector<AgentEvent>& events) {
    Index type = v_.member(item, kItemTypeKey);
    if (!v_.is_string(type)) return;
    std::string_view t = v_.text(type, type_scratch_);
    if (is_one_of(kTextItemTypes, t)) {
      if (quiet_) return;
      if (Index text = first_string(item, kTextItemKeys); text != kAbsent) push(events, text);
      return;
    }
    if (is_one_of(kToolUseTypes, t)) {
      ToolUse use;
      use.tool_id = outgoing(string_or(v_.first_present(item, kToolUseIdKeys), ""));
      use.tool_name = outgoing(string_or(v_.first_present(item, kToolUseNameKeys), kUnnamedTool));
      if (Index input = v_.first_present(item, kToolUseInputKeys); input != kAbsent) {
        use.input = value(input);
        if (use.input) redact_input(*use.input);
      }
      events.emplace_back(std::move(use));
      return;
    }
    if (is_one_of(kToolResultTypes, t)) {
      ToolResult result;
      result.tool_id = outgoing(string_or(v_.first_present(item, kToolResultIdKeys), ""));
      result.result = outgoing(result_text(v_.first_present(item, kToolResultKeys)));
      events.emplace_back(std::move(result));
    }
  }

  const JsonLineView& v_;
  const TopLevel top_;
  bool quiet_;
  std::string scratch_;
  std::string type_scratch_;
};

// The kind and role an output record takes from the object in `view`.
struct Labels {
  std::string kind;
  std::optional<std::string> role;
};

Labels labels(const JsonLineView& v, const TopLevel& top) {
  Labels out{std::string(pty_core::kUnnamedKind), std::nullopt};
  for (std::size_t key = 0; key < kKindSlots; ++key) {
    if (Index m = top[key]; v.is_string(m) && v.raw(m).size() > 2) {
      out.kind = v.text(m);
      break;
    }
  }
  if (Index role = v.member(top[kRoleHolderSlot], kRoleKey); v.is_string(role)) {
    out.role = v.text(role);
  } else if (v.is_string(top[kRoleSlot]) && v.raw(top[kRoleSlot]).size() > 2) {
    out.role = v.text(top[kRoleSlot]);
  }
  return out;
}

// The record's text: the line redacted and capped; `marked` when a rule hit or the cap cut it
// (the record then carries flags, and its text may differ from the line). Unmarked, the text is
// the line itself, not copied. Not movable: `text` may point into `owned`.
struct RecordText {
  explicit RecordText(std::string_view line) {
    pty_core::Redaction redaction = pty_core::redact_text_changes(line);
    marked = !redaction.kinds.empty();
    if (marked) owned = std::move(redaction.text);
    if ((marked ? owned.size() : line.size()) > pty_core::kMaxRecordTextBytes) {
      if (!marked) owned.assign(line);
      owned.resize(unicode::cut_at_char_boundary(owned, pty_core::kMaxRecordTextBytes).size());
      marked = true;
      truncated = true;
    }
    text = marked ? std::string_view(owned) : line;
  }
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  std::string_view text;
  std::string owned;
  bool marked = false;
  bool truncated = false;
};

// The content delta of a plain text (trimmed of White_Space), when anything is left. `owner`,
// when given, holds the bytes `text` lies in and may hand them over instead of a copy.
void plain_text_into(std::string_view text, std::string* owner, std::vector<AgentEvent>& events) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return;
  if (owner == nullptr || trimmed.data() < owner->data() ||
      trimmed.data() + trimmed.size() > owner->data() + owner->size()) {
    events.emplace_back(ContentDelta{std::string(trimmed)});
    return;
  }
  const auto start = static_cast<std::size_t>(trimmed.data() - owner->data());
  owner->resize(start + trimmed.size());
  owner->erase(0, start);
  events.emplace_back(ContentDelta{std::move(*owner)});
}

// Whether the record is a subagent's (a non-null parent tool call).
bool is_subagent_view(const JsonLineView& v, const TopLevel& top) {
  const Index parent = top[kParentToolSlot];
  return parent != kAbsent && v.kind(parent) != JsonLineView::Kind::kNull;
}

// Whether the record is Claude Code's notice of a failure (is_notice_record).
bool is_notice_view(const JsonLineView& v, const TopLevel& top, std::string_view kind) {
  if (kind != kAssistantKind) return false;
  if (const Index flag = top[kApiErrorSlot];
      flag != kAbsent && v.kind(flag) == JsonLineView::Kind::kTrue)
    return true;
  const Index model = v.member(top[kRoleHolderSlot], kModelKey);
  return v.is_string(model) && v.text(model) == kSyntheticModel;
}

// The events of one line into `events` (empty), its errors into `errors` (when given). `line`:
// without its line ending, not blank. `owner`: as for plain_text_into, for `line`.
void map_record(pty_core::AgentTool tool, std::string_view line, std::string* owner,
                std::uint64_t& seq, std::vector<AgentEvent>& events,
                std::vector<std::string>* errors) {
  // The record's steps (the labels of an object line) with the line read through a view; what
  // the view cannot be sure of goes the tree's way.
  thread_local JsonLineView view;
  JsonLineView::Scan scan =
      pty_core::may_be_json_object(line) ? view.scan(line) : JsonLineView::Scan::kOther;
  if (scan == JsonLineView::Scan::kUncertain) return map_with_tree(tool, line, seq, events, errors);
  ++seq;
  if (scan == JsonLineView::Scan::kOther) {
    // Plain text: the line redacted is the delta, laid out as printed.
    RecordText record(line);
    return plain_line_into(record.text, record.marked ? &record.owned : owner, events);
  }
  TopLevel top = top_level(view);
  Labels l = labels(view, top);
  if (l.kind == pty_core::kTextKind) {
    // A record of kind "text" is its whole line.
    RecordText record(line);
    return plain_text_into(record.text, record.marked ? &record.owned : owner, events);
  }
  // However long the line, the record is read whole; the texts its events carry are bounded.
  if (is_subagent_view(view, top)) return;
  bool quiet = is_quiet(effective_role(std::move(l.role), l.kind));

  // Events come from the line as read; each text they carry is redacted on its own.
  auto whole = [&] {
    events.clear();
    Result<Generic> parsed = json::parse_relaxed(line);
    if (parsed) tree_events(*parsed, l.kind, quiet, events, errors);
  };
  if (is_error_kind(l.kind) || is_notice_view(view, top, l.kind)) return whole();
  ViewMapper mapper(view, top, quiet);
  mapper.events(events);
  // A value the view could not hand over, or a tool's own record: the same line read whole.
  if (!mapper.ok || (events.empty() && is_tool_record_kind(l.kind))) whole();
}

// The events of one line, as the view (or, `by_tree`, the full reader) reads it; every event
// bounded.
void map_line(pty_core::AgentTool tool, std::string_view line, std::string* owner,
              std::uint64_t& seq, std::vector<AgentEvent>& events, std::vector<std::string>* errors,
              bool by_tree = false) {
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n'))
    trimmed.remove_suffix(1);
  if (is_blank(trimmed)) {
    // No record; a line break of a plain answer all the same.
    events.emplace_back(ContentDelta{std::string(trimmed) + "\n"});
    return;
  }
  // A JSON record's strings redacted as written first: what the rules take from the line as a
  // whole never leaves in any string of it.
  std::string rewritten;
  if (pty_core::may_be_json_object(trimmed)) {
    if (auto redacted = pty_core::redact_strings_as_written(trimmed)) {
      rewritten = std::move(*redacted);
      trimmed = rewritten;
      owner = nullptr;
    }
  }
  if (by_tree) {
    map_with_tree(tool, trimmed, seq, events, errors);
  } else {
    map_record(tool, trimmed, owner, seq, events, errors);
  }
  for (AgentEvent& event : events) bound_event(event);
}

} // namespace

std::vector<AgentEvent> plain_text_events(std::string_view text) {
  std::vector<AgentEvent> events;
  plain_text_into(text, nullptr, events);
  return events;
}

std::vector<AgentEvent> map_cli_line(pty_core::AgentTool tool, std::string_view line,
                                     std::uint64_t& seq) {
  std::vector<AgentEvent> events;
  map_line(tool, line, nullptr, seq, events, nullptr);
  return events;
}

MappedLine map_cli_line_with_errors(pty_core::AgentTool tool, std::string_view line,
                                    std::uint64_t& seq) {
  MappedLine out;
  map_line(tool, line, nullptr, seq, out.events, &out.errors);
  return out;
}

void map_cli_line_into(pty_core::AgentTool tool, std::string& line, std::uint64_t& seq,
                       std::vector<AgentEvent>& events, std::vector<std::string>* errors) {
  events.clear();
  map_line(tool, line, &line, seq, events, errors);
}

namespace detail {
MappedLine map_cli_line_by_tree(pty_core::AgentTool tool, std::string_view line,
                                std::uint64_t& seq) {
  MappedLine out;
  map_line(tool, line, nullptr, seq, out.events, &out.errors, true);
  return out;
}
} // namespace detail

} // namespace lm::relay
