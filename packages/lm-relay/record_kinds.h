// The kinds of the tools' own records: one row each, naming the reader that takes a record of
// that kind apart once the content shapes (lm-relay/mapping_tree.h) found nothing in it, or
// instead of them. The readers live with their tool (records_<tool>.cc); a kind that two tools
// print is read in records_common.cc. The table is checked when it compiles: no kind has two
// rows, so no tool's reader can take over another's records unseen.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "lm-relay/relay_message.h"

namespace lm::relay::mapping {

// A JSON object line read whole, with its kind and whether its role is quiet.
struct Record {
  const json::Generic& value;
  std::string_view kind;
  bool quiet;
};

// What a reader gives: events, and the errors the tool reported (when they are wanted).
struct RecordOut {
  std::vector<AgentEvent>& events;
  std::vector<std::string>* errors;
};

using RecordReader = void(const Record& record, RecordOut out);

enum class ReadWhen {
  kAlone,         // the record reports an error and nothing else: the content shapes are not read
  kWhenNoContent, // the content shapes go first; the reader runs when they gave nothing
};

struct RecordKind {
  std::string_view kind;
  ReadWhen when;
  // A reference: a row cannot be made without its reader. (Comparing a function's address with
  // null is no constant expression where the sanitizers keep null checks.)
  RecordReader& reader;
};

// Codex (`exec --json`): "thread.started", "turn.started", "item.started" / "item.updated" /
// "item.completed" with an "item" of a type, "turn.completed", "turn.failed" and "error"
// notices.
void codex_item_record(const Record& record, RecordOut out);
// Gemini (`--output-format stream-json`): "tool_use", "tool_result", "result" and "error".
void gemini_tool_use_record(const Record& record, RecordOut out);
void gemini_tool_result_record(const Record& record, RecordOut out);
// Kinds more than one tool prints: Codex's and Gemini's "error", Claude Code's and Gemini's
// "result" (which reports a failed run).
void error_record(const Record& record, RecordOut out);
void result_record(const Record& record, RecordOut out);
// Claude Code marks two records of any kind: a subagent's (a non-null parent tool call), which
// give nothing, and its own notices of a failure (assistant records flagged as an API error or of
// its made-up model), whose text items are the line's errors.
bool is_subagent_record(const json::Generic& value);
bool is_notice_record(const json::Generic& value, std::string_view kind);
void notice_record(const Record& record, RecordOut out);

inline constexpr std::array kRecordKinds = {
    // Codex
    RecordKind{"item.started", ReadWhen::kWhenNoContent, codex_item_record},
    RecordKind{"item.updated", ReadWhen::kWhenNoContent, codex_item_record},
    RecordKind{"item.completed", ReadWhen::kWhenNoContent, codex_item_record},
    RecordKind{"turn.failed", ReadWhen::kAlone, error_record},
    // Gemini CLI
    RecordKind{"tool_use", ReadWhen::kWhenNoContent, gemini_tool_use_record},
    RecordKind{"tool_result", ReadWhen::kWhenNoContent, gemini_tool_result_record},
    // More than one tool
    RecordKind{"error", ReadWhen::kAlone, error_record},
    RecordKind{"result", ReadWhen::kWhenNoContent, result_record},
};

// Whether every row names a kind of its own.
template <std::size_t N> constexpr bool each_kind_once(const std::array<RecordKind, N>& kinds) {
  for (std::size_t i = 0; i < N; ++i) {
    if (kinds[i].kind.empty()) return false;
    for (std::size_t j = i + 1; j < N; ++j) {
      if (kinds[i].kind == kinds[j].kind) return false;
    }
  }
  return true;
}
static_assert(each_kind_once(kRecordKinds), "a record kind has two rows");

// The row of `kind`, or nullptr.
constexpr const RecordKind* find_record_kind(std::string_view kind) {
  for (const RecordKind& row : kRecordKinds) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

} // namespace lm::relay::mapping
