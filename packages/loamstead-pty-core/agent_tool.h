// The local AI command-line tools the agent relay can run; carried by every output record.
#pragma once

#include <string_view>

namespace lm::pty_core {

enum class AgentTool { kClaude, kCodex, kGemini };

// "claude", "codex" or "gemini" (for logs and test dumps).
std::string_view agent_tool_name(AgentTool tool);

} // namespace lm::pty_core
