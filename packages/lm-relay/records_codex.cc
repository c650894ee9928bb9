// Codex's own records (`exec --json`): the items of a turn. An item starts and completes; a
// command, an MCP tool call or a web search is a tool call when it starts and its result when it
// completes, a file change both when it completes.
#include <utility>
#include <variant>

#include "lm-relay/mapping_tree.h"

namespace lm::relay::mapping {
namespace {

using json::Generic;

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

} // namespace

void codex_item_record(const Record& record, RecordOut out) {
  const Generic* item = member(record.value, "item");
  if (item == nullptr) return;
  std::vector<AgentEvent>& events = out.events;
  const std::string type = string_or(member(*item, "type"), "");
  const bool started = record.kind == "item.started";
  const bool completed = record.kind == "item.completed";
  const std::string id = outgoing(string_or(member(*item, "id"), ""));
  auto use = [&](std::string name, Generic input) {
    events.emplace_back(ToolUse{id, outgoing(std::move(name)), std::move(input)});
    redact_input(*std::get<ToolUse>(events.back()).input);
  };
  auto result = [&](std::string text) {
    events.emplace_back(ToolResult{id, outgoing(std::move(text))});
  };
  if (type == "agent_message") {
    if (completed && !record.quiet) push_delta(events, string_or(member(*item, "text"), ""));
  } else if (type == "error") {
    if (completed) push_error(out.errors, string_or(member(*item, "message"), ""));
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

} // namespace lm::relay::mapping
