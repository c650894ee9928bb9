// The output mapping over a JSON object line read whole into a tree: the content shapes every
// tool's records share, the readers' helpers, and the steps of a record (lm-relay/record_kinds.h
// for the tools' own records). The reference reading: the view (lm-relay/mapping_view.h) must
// give the same events.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "lm-relay/mapping_rules.h"
#include "lm-relay/record_kinds.h"

namespace lm::relay::mapping {

// The member `key` of `value`, or nullptr (also when `value` is not an object).
const json::Generic* member(const json::Generic& value, std::string_view key);

template <std::size_t N>
const json::Generic* first_present(const json::Generic& value,
                                   const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const json::Generic* m = member(value, key)) return m;
  }
  return nullptr;
}

template <std::size_t N>
const json::Generic* first_string(const json::Generic& value,
                                  const std::array<std::string_view, N>& keys) {
  for (std::string_view key : keys) {
    if (const json::Generic* m = member(value, key); m != nullptr && m->is_string()) return m;
  }
  return nullptr;
}

const json::Generic* at(const json::Generic& value, const Path& path);

// The string `v` holds, else `fallback`.
std::string string_or(const json::Generic* v, std::string fallback);

// A tool input as it may leave: every string in it redacted on its own, a member's string with
// the member's name. Redacting its JSON text whole would let a rule that takes a value up to the
// next white space run over quotes into the next member, and the text might still read as JSON
// of another shape.
void redact_input(json::Generic& input);

// A text decoded from the line becomes a delta (an error) when it is not blank.
void push_delta(std::vector<AgentEvent>& events, const std::string& text);
void push_error(std::vector<std::string>* errors, const std::string& text);

// A result's text: a string as it is, the parts of an array joined (a part's text, else its
// JSON), any other value as JSON; none for null.
std::string result_text(const json::Generic* v);

// The "message" string of `value`, else that of its "error" object, else the "error" string.
std::string error_message(const json::Generic& value);

// Where the record's content lies (kContentPaths), or nullptr.
const json::Generic* content_value(const json::Generic& value);

// The events of a JSON object line read whole: a subagent's record gives nothing, a notice or an
// error record its error alone; otherwise the content shapes, and where they find nothing, the
// reader of the record's kind.
void tree_events(const json::Generic& parsed, std::string_view kind, bool quiet,
                 std::vector<AgentEvent>& events, std::vector<std::string>* errors);

} // namespace lm::relay::mapping
