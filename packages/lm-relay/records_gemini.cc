// Gemini CLI's own records (`--output-format stream-json`): its tool calls and their results,
// each a record of its own.
#include <utility>

#include "lm-relay/mapping_tree.h"

namespace lm::relay::mapping {

using json::Generic;

void gemini_tool_use_record(const Record& record, RecordOut out) {
  const Generic* name = member(record.value, "tool_name");
  const Generic* id = member(record.value, "tool_id");
  if (name == nullptr && id == nullptr) return;
  ToolUse use{outgoing(string_or(id, "")), outgoing(string_or(name, "tool")), std::nullopt};
  if (const Generic* parameters = member(record.value, "parameters")) {
    use.input = *parameters;
    redact_input(*use.input);
  }
  out.events.emplace_back(std::move(use));
}

void gemini_tool_result_record(const Record& record, RecordOut out) {
  const Generic* id = member(record.value, "tool_id");
  if (id == nullptr) return;
  const Generic* output = member(record.value, "output");
  std::string text =
      output != nullptr && !output->is_null() ? result_text(output) : error_message(record.value);
  out.events.emplace_back(ToolResult{outgoing(string_or(id, "")), outgoing(std::move(text))});
}

} // namespace lm::relay::mapping
