// The local AI tools the relay runs: one row each, holding everything the relay knows of a tool
// but the records it prints (those are rows of lm-relay/record_kinds.h).
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

#include "lm-relay/agent_command.h"

namespace lm::relay {

// A tool's own check of the job's folder: it refuses to work in a folder the user has not
// trusted. The relay never passes the options that skip it; when the tool printed `said` on its
// standard error (or ended with `exit_code`), the job's failure starts with `hint`.
struct FolderGate {
  std::string_view said;
  std::optional<int> exit_code;
  std::string_view hint;
};

// Fills in a command's arguments (and its private file) for a job; the command's program, working
// directory and input are already set.
using ArgumentBuilder = void (*)(const AgentJob& job, AgentCommand& command);

struct AgentToolRow {
  AgentTool tool;
  // The names a job may give, after trimming and lower-casing; an empty name is no name.
  std::array<std::string_view, 3> names;
  // LOAMSTEAD_AGENT_<key>_BIN names the program to run instead of `default_program`.
  std::string_view key;
  std::string_view default_program;
  ArgumentBuilder arguments;
  std::optional<FolderGate> gate;
};

// Every tool's row, in the order of AgentTool.
std::span<const AgentToolRow> agent_tool_rows();

// The row of `tool`.
const AgentToolRow& agent_tool_row(AgentTool tool);

} // namespace lm::relay
