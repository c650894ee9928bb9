// The local AI command-line tools the agent relay can run; carried by every output record. Each
// has its row in the relay's table of tools (lm-relay/agent_tools.cc), which is checked against
// this list when it compiles.
#pragma once

#include <cstddef>

namespace lm::pty_core {

enum class AgentTool { kClaude, kCodex, kGemini };
inline constexpr std::size_t kAgentToolCount = 3;

} // namespace lm::pty_core
