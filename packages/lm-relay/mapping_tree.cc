#include "lm-relay/mapping_tree.h"

#include <utility>

#include "loamstead-pty-core/redact.h"

namespace lm::relay::mapping {

using json::Generic;

const Generic* member(const Generic& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const Generic* at(const Generic& value, const Path& path) {
  const Generic* outer = member(value, path.outer);
  if (outer == nullptr || path.inner.empty()) return outer;
  return member(*outer, path.inner);
}

std::string string_or(const Generic* v, std::string fallback) {
  if (v != nullptr && v->is_string()) return v->get<std::string>();
  return fallback;
}

namespace {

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

} // namespace

void redact_input(Generic& input) {
  redact_leaves(input);
}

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

const Generic* content_value(const Generic& value) {
  for (const Path& path : kContentPaths) {
    if (const Generic* content = at(value, path)) return content;
  }
  return nullptr;
}

namespace {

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

} // namespace

void tree_events(const Generic& parsed, std::string_view kind, bool quiet,
                 std::vector<AgentEvent>& events, std::vector<std::string>* errors) {
  if (is_subagent_record(parsed)) return;
  const Record record{parsed, kind, quiet};
  if (is_notice_record(parsed, kind)) return notice_record(record, {events, errors});
  const RecordKind* row = find_record_kind(kind);
  if (row != nullptr && row->when == ReadWhen::kAlone) return row->reader(record, {events, errors});
  content_events(parsed, quiet, events);
  if (events.empty() && row != nullptr) row->reader(record, {events, errors});
}

} // namespace lm::relay::mapping
