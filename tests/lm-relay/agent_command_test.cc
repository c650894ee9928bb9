#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lm-relay/agent_command.h"
#include "tests/support/scoped_env.h"

namespace lm::relay {
namespace {

using test::ScopedEnv;

// "program|arg|arg|...|cwd=..." with each argument in brackets, so empty ones show.
std::string dump(const AgentCommand& c) {
  std::string out = c.program;
  for (const auto& a : c.arg_list) out += " [" + a + "]";
  out += c.working_dir ? " cwd=[" + *c.working_dir + "]" : " cwd=-";
  return out;
}

TEST(AgentCommand, ParseToolNames) {
  struct Case {
    std::string_view name;
    std::optional<AgentTool> want;
  };
  const Case kCases[] = {
      {" Claude-Code ", AgentTool::kClaude},
      {"CLAUDE", AgentTool::kClaude},
      {"claude_code", AgentTool::kClaude},
      {"OpenAI-Codex", AgentTool::kCodex},
      {"codex\u3000", AgentTool::kCodex},
      {"GEMINI_CLI", AgentTool::kGemini},
      {"gemini-cli", AgentTool::kGemini},
      {"gemini cli", std::nullopt},
      {"claude-codex", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"openai_codex", std::nullopt},
      {"CLAUDE\u0130", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_agent_tool(c.name), c.want);
  }
}

AgentJob make_job(std::string tool, std::string prompt = "hi") {
  AgentJob j;
  j.job_id = "j";
  j.tool = std::move(tool);
  j.prompt = std::move(prompt);
  return j;
}

AgentJob with_cwd(AgentJob j, std::string cwd) {
  j.context = AgentJobContext{{}, std::move(cwd)};
  return j;
}

TEST(AgentCommand, CommandLines) {
  ScopedEnv claude("LOAMSTEAD_AGENT_CLAUDE_BIN", std::nullopt);
  ScopedEnv codex("LOAMSTEAD_AGENT_CODEX_BIN", std::nullopt);
  ScopedEnv gemini("LOAMSTEAD_AGENT_GEMINI_BIN", std::nullopt);
  auto system = [](AgentJob j, std::string s) {
    j.system = std::move(s);
    return j;
  };
  auto turns = [](AgentJob j, std::uint64_t n) {
    j.max_turns = n;
    return j;
  };
  struct Case {
    std::string_view name;
    AgentJob job;
    std::string want;
  };
  const Case kCases[] = {
      {"claude", make_job("claude"),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--] [hi] cwd=-"},
      {"claude_empty_prompt", make_job("claude", ""),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--] [] cwd=-"},
      {"claude_empty_system", system(make_job("claude"), ""),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--] [hi] cwd=-"},
      {"claude_blank_system_passes", system(make_job("claude"), "  "),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--append-system-prompt=  ] [--] "
       "[hi] cwd=-"},
      {"claude_turns_0", turns(make_job("claude"), 0),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--max-turns] [0] [--] [hi] cwd=-"},
      {"claude_turns_max", turns(system(make_job("claude"), "--help"), 18446744073709551615u),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--append-system-prompt=--help] "
       "[--max-turns] "
       "[18446744073709551615] [--] [hi] cwd=-"},
      {"claude_cwd_no_argument", with_cwd(make_job("claude"), "/w"),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--] [hi] cwd=[/w]"},
      {"claude_option_prompt", make_job("claude", "--version"),
       "claude [-p] [--output-format] [stream-json] [--verbose] [--] [--version] cwd=-"},
      {"codex", make_job("codex", "a\nb"), "codex [exec] [--json] [--] [a\nb] cwd=-"},
      {"codex_blank_cwd", with_cwd(make_job("codex"), "   "),
       "codex [exec] [--json] [--] [hi] cwd=-"},
      {"codex_cwd_untrimmed", with_cwd(make_job("codex"), " D:\\work "),
       "codex [exec] [--json] [--cd= D:\\work ] [--] [hi] cwd=[ D:\\work ]"},
      {"codex_ignores_system_and_turns", turns(system(make_job("codex"), "s"), 3),
       "codex [exec] [--json] [--] [hi] cwd=-"},
      {"gemini", make_job("gemini"), "gemini [--prompt=hi] cwd=-"},
      {"gemini_empty_prompt", make_job("gemini-cli", ""), "gemini [--prompt=] cwd=-"},
      {"gemini_cwd", with_cwd(make_job("gemini"), "/w"), "gemini [--prompt=hi] cwd=[/w]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto command = build_agent_command(c.job);
    ASSERT_TRUE(command);
    EXPECT_EQ(dump(*command), c.want);
  }
}

TEST(AgentCommand, UnsupportedToolKeepsTheTextAsReceived) {
  ScopedEnv gpt("LOAMSTEAD_AGENT_GPT_BIN", "/bin/true");
  auto command = build_agent_command(make_job("  GPT "));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().code, "UNSUPPORTED_TOOL");
  EXPECT_EQ(command.error().message, "unsupported agent tool '  GPT '");
  EXPECT_FALSE(build_agent_command(make_job("")));
}

TEST(AgentCommand, ProgramOverrides) {
  struct Case {
    std::string_view name;
    std::optional<std::string> value;
    std::string want;
  };
  const Case kCases[] = {
      {"unset", std::nullopt, "codex"},
      {"empty", "", "codex"},
      {"blank", " \t ", "codex"},
      {"path_with_spaces_kept", " /opt/my codex ", " /opt/my codex "},
      {"invalid_utf8", "/opt/\xff", "codex"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("LOAMSTEAD_AGENT_CODEX_BIN", c.value);
    EXPECT_EQ(resolve_agent_binary("CODEX", "codex"), c.want);
    EXPECT_EQ(build_agent_command(make_job("codex"))->program, c.want);
  }
}

} // namespace
} // namespace lm::relay
