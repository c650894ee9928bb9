#include "lm-relay/agent_tools.h"

#include <cstddef>
#include <string>

namespace lm::relay {
namespace {

// -p --output-format stream-json --verbose [--append-system-prompt-file=FILE] [--max-turns N]
void claude_arguments(const AgentJob& job, AgentCommand& command) {
  auto& args = command.arg_list;
  args = {"-p", "--output-format", "stream-json", "--verbose"};
  if (job.system && !job.system->empty()) {
    args.emplace_back("--append-system-prompt-file=");
    command.private_file = PrivateFileArg{args.size() - 1, "system-prompt.txt", *job.system};
  }
  if (job.max_turns) {
    args.emplace_back("--max-turns");
    args.push_back(std::to_string(*job.max_turns));
  }
}

// exec --json [--cd=CWD]: with no prompt argument Codex reads the prompt from standard input.
void codex_arguments(const AgentJob& /*job*/, AgentCommand& command) {
  command.arg_list = {"exec", "--json"};
  if (command.working_dir) command.arg_list.push_back("--cd=" + *command.working_dir);
}

// --prompt= (an empty -p): Gemini puts standard input before the -p text, so the prompt is all of
// standard input.
void gemini_arguments(const AgentJob& /*job*/, AgentCommand& command) {
  command.arg_list = {"--prompt="};
}

constexpr std::array kRows = {
    AgentToolRow{
        AgentTool::kClaude,
        {"claude", "claude-code", "claude_code"},
        "CLAUDE",
        "claude",
        &claude_arguments,
        std::nullopt,
    },
    AgentToolRow{
        AgentTool::kCodex,
        {"codex", "openai-codex", ""},
        "CODEX",
        "codex",
        &codex_arguments,
        FolderGate{
            "Not inside a trusted directory",
            std::nullopt,
            "Codex works only inside a Git repository or a folder you have trusted in Codex. "
            "Choose a job folder inside a Git repository (or run \"git init\" in it), or trust "
            "the folder in Codex (run \"codex\" there once and accept); then send the job again.",
        },
    },
    AgentToolRow{
        AgentTool::kGemini,
        {"gemini", "gemini-cli", "gemini_cli"},
        "GEMINI",
        "gemini",
        &gemini_arguments,
        FolderGate{
            "not running in a trusted directory",
            55,
            "Gemini CLI works only in a folder you have trusted. Trust the folder in Gemini CLI "
            "(run \"gemini\" there once and accept, or add it to ~/.gemini/trustedFolders.json); "
            "then send the job again.",
        },
    },
};

// How many rows give `name`.
constexpr std::size_t rows_naming(std::string_view name) {
  std::size_t n = 0;
  for (const AgentToolRow& row : kRows) {
    for (std::string_view given : row.names) n += given == name ? 1 : 0;
  }
  return n;
}

// One row per tool, in the enum's order, each with its arguments, and no name given twice.
constexpr bool rows_hold() {
  if (kRows.size() != pty_core::kAgentToolCount) return false;
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].tool != static_cast<AgentTool>(i) || kRows[i].arguments == nullptr) return false;
    for (std::string_view name : kRows[i].names) {
      if (!name.empty() && rows_naming(name) != 1) return false;
    }
  }
  return true;
}
static_assert(rows_hold(), "one row per tool, in the order of AgentTool, each name in one row");

} // namespace

std::span<const AgentToolRow> agent_tool_rows() {
  return kRows;
}

const AgentToolRow& agent_tool_row(AgentTool tool) {
  return kRows[static_cast<std::size_t>(tool)];
}

} // namespace lm::relay
