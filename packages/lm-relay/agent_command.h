// Turns a relay job into the program, arguments and working directory of a local AI tool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "lm-relay/relay_message.h"
#include "loamstead-pty-core/agent_tool.h"

namespace lm::relay {

using pty_core::AgentTool;

// A text the tool reads from a file named in its arguments: the runner writes it to a file only
// this user can read, for the run's time, and appends the file's path to arg_list[arg_index].
struct PrivateFileArg {
  std::size_t arg_index = 0;
  std::string file_name; // the file's name inside its private folder
  std::string text;
};

struct AgentCommand {
  std::string program;               // a bare name (searched on PATH) or a path
  std::vector<std::string> arg_list; // without the program name; one element per argument
  std::optional<std::string> working_dir;
  AgentTool tool = AgentTool::kClaude;
  // Written to the tool's standard input, which is then closed: the prompt, which so never shows
  // in the tool's command line (readable by every local user in /proc/<pid>/cmdline).
  std::string input{};
  std::optional<PrivateFileArg> private_file{}; // the system text, for the same reason
};

// A job that cannot be turned into a command; the code is "UNSUPPORTED_TOOL".
struct CommandError {
  std::string code;
  std::string message;
};

// The tool a job names (one of the names of its row in lm-relay/agent_tools.cc), after trimming
// White_Space and lower-casing ASCII letters.
std::optional<AgentTool> parse_agent_tool(std::string_view name);

// The program for a tool: the value of LOAMSTEAD_AGENT_<key>_BIN exactly as set when it is valid
// UTF-8 and not blank, else `default_program`. Reads the environment at each call.
std::string resolve_agent_binary(std::string_view tool_key, std::string_view default_program);

// The command of a job: the program of the tool's row (resolve_agent_binary) with the arguments
// its row builds. The prompt goes to the tool's standard input, unchanged (so "-" or "--version"
// stay prompts), and a system text to a private file; no text of the job is in the arguments but
// the working directory, fused with its option. The working directory is the context's cwd
// unless absent or blank (kept untrimmed).
[[nodiscard]] tl::expected<AgentCommand, CommandError> build_agent_command(const AgentJob& job);

} // namespace lm::relay
