#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "lm-relay/agent_command.h"
#include "tests/support/scoped_env.h"

namespace lm::relay {
namespace {

using test::ScopedEnv;

// "program [arg] [arg] ... cwd=... stdin=[...]" with each argument in brackets, so empty ones
// show, and the private file as "file@<argument index>=[<name>:<text>]".
std::string dump(const AgentCommand& c) {
  std::string out = c.program;
  for (const auto& a : c.arg_list) out += " [" + a + "]";
  out += c.working_dir ? " cwd=[" + *c.working_dir + "]" : " cwd=-";
  out += " stdin=[" + c.input + "]";
  if (c.private_file) {
    out += " file@" + std::to_string(c.private_file->arg_index) + "=[" + c.private_file->file_name +
           ":" + c.private_file->text + "]";
  }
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
  // No text of the job is an argument: the prompt is standard input, the system text a file.
  const std::string cl = "claude [-p] [--output-format] [stream-json] [--verbose]";
  const Case kCases[] = {
      {"claude", make_job("claude"), cl + " cwd=- stdin=[hi]"},
      {"claude_empty_prompt", make_job("claude", ""), cl + " cwd=- stdin=[]"},
      {"claude_empty_system", system(make_job("claude"), ""), cl + " cwd=- stdin=[hi]"},
      {"claude_blank_system_passes", system(make_job("claude"), "  "),
       cl + " [--append-system-prompt-file=] cwd=- stdin=[hi] file@4=[system-prompt.txt:  ]"},
      {"claude_turns_0", turns(make_job("claude"), 0), cl + " [--max-turns] [0] cwd=- stdin=[hi]"},
      {"claude_turns_max", turns(system(make_job("claude"), "--help"), 18446744073709551615u),
       cl + " [--append-system-prompt-file=] [--max-turns] [18446744073709551615] cwd=- "
            "stdin=[hi] file@4=[system-prompt.txt:--help]"},
      {"claude_cwd_no_argument", with_cwd(make_job("claude"), "/w"), cl + " cwd=[/w] stdin=[hi]"},
      {"claude_option_prompt", make_job("claude", "--version"), cl + " cwd=- stdin=[--version]"},
      {"claude_dash_prompt", make_job("claude", "-"), cl + " cwd=- stdin=[-]"},
      {"codex", make_job("codex", "a\nb"), "codex [exec] [--json] cwd=- stdin=[a\nb]"},
      {"codex_dash_prompt", make_job("codex", "-"), "codex [exec] [--json] cwd=- stdin=[-]"},
      {"codex_blank_cwd", with_cwd(make_job("codex"), "   "),
       "codex [exec] [--json] cwd=- stdin=[hi]"},
      {"codex_cwd_untrimmed", with_cwd(make_job("codex"), " D:\\work "),
       "codex [exec] [--json] [--cd= D:\\work ] cwd=[ D:\\work ] stdin=[hi]"},
      {"codex_ignores_system_and_turns", turns(system(make_job("codex"), "s"), 3),
       "codex [exec] [--json] cwd=- stdin=[hi]"},
      {"gemini", make_job("gemini"), "gemini [--prompt=] cwd=- stdin=[hi]"},
      {"gemini_empty_prompt", make_job("gemini-cli", ""), "gemini [--prompt=] cwd=- stdin=[]"},
      {"gemini_cwd", with_cwd(make_job("gemini"), "/w"), "gemini [--prompt=] cwd=[/w] stdin=[hi]"},
      {"gemini_ignores_system", system(make_job("gemini"), "s"),
       "gemini [--prompt=] cwd=- stdin=[hi]"},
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
