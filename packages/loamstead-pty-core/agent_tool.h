// The local AI command-line tools the agent relay can run; carried by every output record.
#pragma once

namespace lm::pty_core {

enum class AgentTool { kClaude, kCodex, kGemini };

} // namespace lm::pty_core
