#include "lm-relay/agent_command.h"

#include <array>
#include <cstdlib>

#include "base/ascii.h"
#include "base/unicode.h"

namespace lm::relay {
namespace {

struct ToolEntry {
  AgentTool tool;
  std::array<std::string_view, 3> names;
  std::string_view key;
  std::string_view default_program;
};

constexpr std::array kTools = {
    ToolEntry{AgentTool::kClaude, {"claude", "claude-code", "claude_code"}, "CLAUDE", "claude"},
    ToolEntry{AgentTool::kCodex, {"codex", "openai-codex", ""}, "CODEX", "codex"},
    ToolEntry{AgentTool::kGemini, {"gemini", "gemini-cli", "gemini_cli"}, "GEMINI", "gemini"},
};

const ToolEntry& entry(AgentTool tool) {
  for (const ToolEntry& e : kTools) {
    if (e.tool == tool) return e;
  }
  return kTools[0];
}

} // namespace

std::optional<AgentTool> parse_agent_tool(std::string_view name) {
  const std::string folded = ascii::lowered(unicode::trim_white_space(name));
  if (folded.empty()) return std::nullopt;
  for (const ToolEntry& e : kTools) {
    for (std::string_view n : e.names) {
      if (!n.empty() && folded == n) return e.tool;
    }
  }
  return std::nullopt;
}

std::string resolve_agent_binary(std::string_view tool_key, std::string_view default_program) {
  std::string variable = "LOAMSTEAD_AGENT_" + std::string(tool_key) + "_BIN";
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr) {
    std::string_view v(value);
    if (unicode::is_valid_utf8(v) && !unicode::is_blank(v)) return std::string(v);
  }
  return std::string(default_program);
}

tl::expected<AgentCommand, CommandError> build_agent_command(const AgentJob& job) {
  std::optional<AgentTool> tool = parse_agent_tool(job.tool);
  if (!tool) {
    return tl::unexpected(
        CommandError{"UNSUPPORTED_TOOL", "unsupported agent tool '" + job.tool + "'"});
  }
  AgentCommand command;
  command.tool = *tool;
  if (job.context && job.context->cwd && !unicode::is_blank(*job.context->cwd)) {
    command.working_dir = *job.context->cwd;
  }
  const ToolEntry& e = entry(*tool);
  command.program = resolve_agent_binary(e.key, e.default_program);
  auto& args = command.arg_list;
  command.input = job.prompt;
  switch (*tool) {
  case AgentTool::kClaude:
    args = {"-p", "--output-format", "stream-json", "--verbose"};
    if (job.system && !job.system->empty()) {
      args.emplace_back("--append-system-prompt-file=");
      command.private_file = PrivateFileArg{args.size() - 1, "system-prompt.txt", *job.system};
    }
    if (job.max_turns) {
      args.emplace_back("--max-turns");
      args.push_back(std::to_string(*job.max_turns));
    }
    break;
  case AgentTool::kCodex:
    // With no prompt argument Codex reads the prompt from standard input.
    args = {"exec", "--json"};
    if (command.working_dir) args.push_back("--cd=" + *command.working_dir);
    break;
  case AgentTool::kGemini:
    // Gemini puts standard input before the -p text; an empty -p leaves standard input alone.
    args = {"--prompt="};
    break;
  }
  return command;
}

} // namespace lm::relay
