#include "lm-relay/agent_command.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/unicode.h"
#include "lm-relay/agent_tools.h"

namespace lm::relay {

std::optional<AgentTool> parse_agent_tool(std::string_view name) {
  const std::string folded = ascii::lowered(unicode::trim_white_space(name));
  if (folded.empty()) return std::nullopt;
  for (const AgentToolRow& row : agent_tool_rows()) {
    for (std::string_view n : row.names) {
      if (!n.empty() && folded == n) return row.tool;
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
  const AgentToolRow& row = agent_tool_row(*tool);
  command.program = resolve_agent_binary(row.key, row.default_program);
  command.input = job.prompt;
  row.arguments(job, command);
  return command;
}

} // namespace lm::relay
