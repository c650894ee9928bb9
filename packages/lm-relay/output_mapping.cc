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
#include "lm-relay/mapping_rules.h"
#include "lm-relay/mapping_tree.h"
#include "lm-relay/mapping_view.h"
#include "lm-relay/record_kinds.h"
#include "loamstead-pty-core/key_block.h"
#include "loamstead-pty-core/output_record.h"
#include "loamstead-pty-core/redact.h"

// The steps of a line: plain text or a JSON record, redaction of the line as written, the view or
// the tree, and the bounds of every event. What a record's members mean is decided in
// lm-relay/mapping_rules.h, read in lm-relay/mapping_view.h and lm-relay/mapping_tree.h, and the
// tools' own records are rows of lm-relay/record_kinds.h.
namespace lm::relay {
namespace {

using json::Generic;
using mapping::is_blank;
using mapping::trim;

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
  bool quiet = mapping::is_quiet(mapping::effective_role(record->role, record->kind));
  mapping::tree_events(line_value, record->kind, quiet, events, errors);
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
  const mapping::RecordView record_view(view);
  const std::string& kind = record_view.kind();
  if (kind == pty_core::kTextKind) {
    // A record of kind "text" is its whole line.
    RecordText record(line);
    return plain_text_into(record.text, record.marked ? &record.owned : owner, events);
  }
  // However long the line, the record is read whole; the texts its events carry are bounded.
  if (record_view.is_subagent()) return;
  bool quiet = mapping::is_quiet(mapping::effective_role(record_view.role(), kind));

  // Events come from the line as read; each text they carry is redacted on its own.
  auto whole = [&] {
    events.clear();
    Result<Generic> parsed = json::parse_relaxed(line);
    if (parsed) mapping::tree_events(*parsed, kind, quiet, events, errors);
  };
  const mapping::RecordKind* row = mapping::find_record_kind(kind);
  if ((row != nullptr && row->when == mapping::ReadWhen::kAlone) || record_view.is_notice())
    return whole();
  // A value the view could not hand over, or a record of a tool's own kind that the content
  // shapes found nothing in: the same line read whole.
  if (!record_view.content_events(quiet, events) || (events.empty() && row != nullptr)) whole();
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
