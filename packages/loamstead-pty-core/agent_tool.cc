#include "loamstead-pty-core/agent_tool.h"

namespace lm::pty_core {

std::string_view agent_tool_name(AgentTool tool) {
  switch (tool) {
  case AgentTool::kClaude:
    return "claude";
  case AgentTool::kCodex:
    return "codex";
  case AgentTool::kGemini:
    return "gemini";
  }
  return "unknown";
}

} // namespace lm::pty_core
