// Turns a relay job into the program, arguments and working directory of a local AI tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lm-relay/relay_message.h"
#include "loamstead-pty-core/agent_tool.h"

namespace lm::relay {

using pty_core::AgentTool;

struct AgentCommand {
  std::string program;               // a bare name (searched on PATH) or a path
  std::vector<std::string> arg_list; // without the program name; one element per argument
  std::optional<std::string> working_dir;
  AgentTool tool = AgentTool::kClaude;
};

// A job that cannot be turned into a command; the code is "UNSUPPORTED_TOOL".
struct CommandError {
  std::string code;
  std::string message;
};

// The tool a job names ("claude", "claude-code", "claude_code", "codex", "openai-codex", "gemini",
// "gemini-cli", "gemini_cli"), after trimming White_Space and lower-casing ASCII letters.
std::optional<AgentTool> parse_agent_tool(std::string_view name);

// The program for a tool: the value of LOAMSTEAD_AGENT_<key>_BIN exactly as set when it is valid
// UTF-8 and not blank, else `default_program`. Reads the environment at each call.
std::string resolve_agent_binary(std::string_view tool_key, std::string_view default_program);

// The command of a job. The prompt and the system text always travel in a form the tool cannot
// read as an option: after "--", or inside one "--option=value" argument.
//   claude: -p --output-format stream-json --verbose [--append-system-prompt=SYSTEM]
//           [--max-turns N] -- PROMPT
//   codex:  exec --json [--cd=CWD] -- PROMPT
//   gemini: --prompt=PROMPT
// The working directory is the context's cwd unless absent or blank (kept untrimmed).
tl::expected<AgentCommand, CommandError> build_agent_command(const AgentJob& job);

} // namespace lm::relay
