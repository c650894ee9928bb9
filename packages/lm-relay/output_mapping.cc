#include "lm-relay/output_mapping.h"

#include <array>
#include <optional>
#include <string>

#include "base/unicode.h"
#include "lm-relay/json_line_view.h"
#include "loamstead-pty-core/output_record.h"
#include "loamstead-pty-core/redact.h"

namespace lm::relay {
namespace {

using json::Generic;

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

  std::string text(std::string s) const {
    if (!rescan) return s;
    pty_core::Redaction r = pty_core::redact_text_changes(s);
    return r.kinds.empty() ? std::move(s) : std::move(r.text);
  }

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
  if (is_blank(text)) return;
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

std::optional<std::string> effective_role(std::optional<std::string> role, std::string_view kind) {
  if (role) return role;
  if (kind == "system") return std::string("system");
  if (kind == "user" || kind == "human") return std::string("user");
  return std::nullopt;
}

bool is_quiet(const std::optional<std::string>& role) {
  return role && (*role == "user" || *role == "system");
}

std::vector<AgentEvent> tree_events(const Generic& parsed, const Decoded& decoded, bool quiet) {
  std::vector<AgentEvent> events;
  if (const Generic* content = content_value(parsed)) {
    if (content->is_array()) {
      for (const Generic& item : *content) map_content_item(decoded, item, quiet, events);
    } else if (content->is_string() && !quiet) {
      push_delta(decoded, events, content->get<std::string>());
    }
  }
  if (!events.empty() || quiet) return events;
  fallback_delta(decoded, parsed, events);
  return events;
}

// The line through the output record and a JSON tree of its text: the full reader's answer, for
// the lines the view leaves to it.
std::vector<AgentEvent> map_with_tree(pty_core::AgentTool tool, std::string_view line,
                                      std::uint64_t& seq) {
  Generic line_value;
  auto record = pty_core::make_output_record(line, tool, kRecordFallbackSession, seq, &line_value);
  if (!record) return {};
  ++seq;
  if (record->kind == "text") return plain_text_events(record->text);

  bool quiet = is_quiet(effective_role(record->role, record->kind));
  // With no flag the record's text is the line itself: its parsed value is already in hand.
  Result<Generic> parsed = record->flags.empty() ? Result<Generic>(std::move(line_value))
                                                 : json::parse_relaxed(record->text);
  if (!parsed) return plain_text_events(record->text);
  return tree_events(*parsed, Decoded{record->text.find('\\') != std::string::npos}, quiet);
}

// ---- The same mapping over a view of the line (no tree) ----

using Index = std::uint32_t;
constexpr Index kAbsent = JsonLineView::kAbsent;

// The top-level members that the record's labels and the mapping read, found in one pass; the
// kind keys come first, in the order they are tried.
enum Top : std::size_t {
  kType,
  kRecordTypeSnake,
  kRecordTypeCamel,
  kKind,
  kEvent,
  kEventType,
  kKindKeysEnd,
  kRole = kKindKeysEnd,
  kMessage,
  kContent,
  kPayload,
  kDelta,
  kText,
  kTopCount
};
constexpr std::array<std::string_view, kTopCount> kTopKeys = {
    "type", "record_type", "recordType", "kind",    "event", "event_type",
    "role", "message",     "content",    "payload", "delta", "text"};
static_assert(kTopKeys[kEventType] == "event_type" && kTopKeys[kRole] == "role" &&
              kTopKeys[kText] == "text");
using TopLevel = std::array<Index, kTopCount>;

// The slot of a top-level member name, or kTopCount for a name the mapping does not read.
std::size_t top_slot(std::string_view name) {
  auto is = [&](std::size_t key) { return name == kTopKeys[key]; };
  // The length and a letter or two pick the one candidate; then the whole name is compared.
  std::size_t key = kTopCount;
  switch (name.size()) {
  case 4:
    key = name[0] == 't' ? (name[1] == 'y' ? kType : kText) : name[0] == 'k' ? kKind : kRole;
    break;
  case 5:
    key = name[0] == 'e' ? kEvent : kDelta;
    break;
  case 7:
    key = name[0] == 'm' ? kMessage : name[0] == 'c' ? kContent : kPayload;
    break;
  case 10:
    key = name[0] == 'r' ? kRecordTypeCamel : kEventType;
    break;
  case 11:
    key = kRecordTypeSnake;
    break;
  default:
    break;
  }
  return key < kTopCount && is(key) ? key : kTopCount;
}

TopLevel top_level(const JsonLineView& view) {
  TopLevel top;
  top.fill(kAbsent);
  view.for_each_member(0, [&](std::string_view name, Index value) {
    // The last of repeated names, as the reader keeps it.
    if (std::size_t key = top_slot(name); key < kTopCount) top[key] = value;
  });
  return top;
}

// Reads one line's events from its view. `ok` turns false when a value needs the full reader.
class ViewMapper {
public:
  // `top`: the top-level members of `view`.
  ViewMapper(const JsonLineView& view, const TopLevel& top, const Decoded& decoded, bool quiet)
      : v_(view), top_(top), decoded_(decoded), quiet_(quiet) {}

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
    for (Top key : {kDelta, kText, kMessage, kContent}) {
      if (v_.is_string(top_[key])) {
        push(events, top_[key]);
        return;
      }
    }
    if (Index message = v_.member(top_[kPayload], "message"); v_.is_string(message))
      push(events, message);
  }

private:
  Index content_value() const {
    if (Index content = v_.member(top_[kMessage], "content"); content != kAbsent) return content;
    if (top_[kContent] != kAbsent) return top_[kContent];
    return v_.member(top_[kPayload], "content");
  }

  void push(std::vector<AgentEvent>& events, Index string) {
    std::string_view text = v_.text(string, scratch_);
    if (is_blank(text)) return;
    events.push_back(ContentDelta{decoded_.text(std::string(text))});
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
        } else if (Index text = v_.member(part, "text"); v_.is_string(text)) {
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
    Index type = v_.member(item, "type");
    if (!v_.is_string(type)) return;
    std::string_view t = v_.text(type, type_scratch_);
    if (t == "text" || t == "output_text") {
      if (quiet_) return;
      Index text = v_.member(item, "text");
      if (!v_.is_string(text)) text = v_.member(item, "content");
      if (!v_.is_string(text)) return;
      push(events, text);
      return;
    }
    if (t == "tool_use" || t == "function_call") {
      static constexpr std::array<std::string_view, 4> kIds = {"id", "toolId", "tool_use_id",
                                                               "call_id"};
      static constexpr std::array<std::string_view, 2> kNames = {"name", "toolName"};
      static constexpr std::array<std::string_view, 3> kInputs = {"input", "arguments", "args"};
      ToolUse use;
      use.tool_id = string_or(v_.first_present(item, kIds), "");
      use.tool_name = string_or(v_.first_present(item, kNames), "tool");
      if (Index input = v_.first_present(item, kInputs); input != kAbsent) {
        use.input = value(input);
        if (use.input) decoded_.leaves(*use.input);
      }
      events.push_back(std::move(use));
      return;
    }
    if (t == "tool_result" || t == "function_call_output") {
      static constexpr std::array<std::string_view, 4> kIds = {"tool_use_id", "toolId", "call_id",
                                                               "id"};
      static constexpr std::array<std::string_view, 3> kResults = {"content", "result", "output"};
      ToolResult result;
      result.tool_id = string_or(v_.first_present(item, kIds), "");
      result.result = decoded_.text(result_text(v_.first_present(item, kResults)));
      events.push_back(std::move(result));
    }
  }

  const JsonLineView& v_;
  const TopLevel top_;
  const Decoded& decoded_;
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
  Labels out{"event", std::nullopt};
  for (std::size_t key = 0; key < kKindKeysEnd; ++key) {
    if (Index m = top[key]; v.is_string(m) && v.raw(m).size() > 2) {
      out.kind = v.text(m);
      break;
    }
  }
  if (Index role = v.member(top[kMessage], "role"); v.is_string(role)) {
    out.role = v.text(role);
  } else if (v.is_string(top[kRole]) && v.raw(top[kRole]).size() > 2) {
    out.role = v.text(top[kRole]);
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
    }
    text = marked ? std::string_view(owned) : line;
  }
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;

  std::string_view text;
  std::string owned;
  bool marked = false;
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
  const std::size_t start = static_cast<std::size_t>(trimmed.data() - owner->data());
  owner->resize(start + trimmed.size());
  owner->erase(0, start);
  events.emplace_back(ContentDelta{std::move(*owner)});
}

// The events of one line into `events` (empty). `owner`: as for plain_text_into, for `line`.
void map_line(pty_core::AgentTool tool, std::string_view line, std::string* owner,
              std::uint64_t& seq, std::vector<AgentEvent>& events) {
  // The record's steps (line ending, blank test, redaction, cap, the labels of an object line)
  // with the line read through a view; what the view cannot be sure of goes the tree's way.
  std::string_view trimmed = line;
  while (!trimmed.empty() && (trimmed.back() == '\r' || trimmed.back() == '\n'))
    trimmed.remove_suffix(1);
  if (is_blank(trimmed)) return;

  thread_local JsonLineView view;
  JsonLineView::Scan scan =
      pty_core::may_be_json_object(trimmed) ? view.scan(trimmed) : JsonLineView::Scan::kOther;
  if (scan == JsonLineView::Scan::kUncertain) {
    events = map_with_tree(tool, line, seq);
    return;
  }
  ++seq;
  RecordText record(trimmed);
  std::string* text_owner = record.marked ? &record.owned : owner;
  if (scan == JsonLineView::Scan::kOther) return plain_text_into(record.text, text_owner, events);
  TopLevel top = top_level(view);
  Labels l = labels(view, top);
  if (l.kind == "text") return plain_text_into(record.text, text_owner, events);
  bool quiet = is_quiet(effective_role(std::move(l.role), l.kind));

  // With no flag the record's text is the line itself, whose view is in hand.
  if (record.marked) {
    scan = view.scan(record.text);
    if (scan == JsonLineView::Scan::kUncertain) {
      Result<Generic> parsed = json::parse_relaxed(record.text);
      if (!parsed) return plain_text_into(record.text, text_owner, events);
      events = tree_events(*parsed, Decoded{record.text.find('\\') != std::string::npos}, quiet);
      return;
    }
    if (scan != JsonLineView::Scan::kObject)
      return plain_text_into(record.text, text_owner, events);
    top = top_level(view); // of the redacted text now in the view
  }
  Decoded decoded{record.text.find('\\') != std::string::npos};
  ViewMapper mapper(view, top, decoded, quiet);
  mapper.events(events);
  if (mapper.ok) return;
  // A value the view could not hand over: the same line read whole.
  events.clear();
  Result<Generic> parsed = json::parse_relaxed(record.text);
  if (!parsed) return plain_text_into(record.text, text_owner, events);
  events = tree_events(*parsed, decoded, quiet);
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
  map_line(tool, line, nullptr, seq, events);
  return events;
}

void map_cli_line_into(pty_core::AgentTool tool, std::string& line, std::uint64_t& seq,
                       std::vector<AgentEvent>& events) {
  events.clear();
  map_line(tool, line, &line, seq, events);
}

namespace detail {
std::vector<AgentEvent> map_cli_line_by_tree(pty_core::AgentTool tool, std::string_view line,
                                             std::uint64_t& seq) {
  return map_with_tree(tool, line, seq);
}
} // namespace detail

} // namespace lm::relay
