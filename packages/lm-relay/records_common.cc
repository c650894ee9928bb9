// Records of a kind more than one tool prints. Errors the tool reports are kept apart from the
// answer: they never become content.
#include "lm-relay/mapping_tree.h"

namespace lm::relay::mapping {

using json::Generic;

// Codex's "error" notices and "turn.failed", Gemini's "error" records.
void error_record(const Record& record, RecordOut out) {
  push_error(out.errors, error_message(record.value));
}

// The last record of a Claude Code or Gemini CLI run: an error when the run failed (Claude Code's
// "is_error", Gemini's "status"), else nothing.
void result_record(const Record& record, RecordOut out) {
  const Generic& value = record.value;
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
  push_error(out.errors, text);
}

} // namespace lm::relay::mapping
