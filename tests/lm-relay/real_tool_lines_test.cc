// The lines the real tools print, captured from Claude Code 2.1.348, codex-cli 0.177.3 and
// gemini-cli 0.72.0 (each run with its machine-readable output against a fake model API on
// loopback: a text reply, a reply that runs one tool, a secret at the end of a string, an API
// error, and for Codex a stream that breaks twice), mapped line by line and run through the
// runner as the tool's standard output.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lm-relay/job_runner.h"
#include "lm-relay/output_mapping.h"
#include "platform/linux/posix_process_launcher.h"
#include "platform/linux/system_services.h"

namespace lm::relay {
namespace {

std::string fixture(std::string_view name) {
  return std::string(LM_FIXTURES_DIR) + "/agent-cli-lines/" + std::string(name);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

AgentTool tool_of(std::string_view name) {
  if (name.starts_with("codex")) return AgentTool::kCodex;
  if (name.starts_with("gemini")) return AgentTool::kGemini;
  return AgentTool::kClaude;
}

// Every event of a file as its wire object, every error as "error: " and its text, in order.
std::vector<std::string> map_file(std::string_view name) {
  std::vector<std::string> out;
  std::uint64_t seq = 0;
  for (const std::string& line : read_lines(fixture(name))) {
    MappedLine mapped = map_cli_line_with_errors(tool_of(name), line, seq);
    for (const auto& e : mapped.events) out.push_back(json::write(agent_event_json(e)));
    for (const auto& e : mapped.errors) out.push_back("error: " + e);
  }
  return out;
}

TEST(RealToolLines, EveryShapeGivesItsEvents) {
  struct Case {
    std::string_view file;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"claude-code-2.1.348/text.jsonl",
       {
           R"({"delta":"Hello from the fake model.","kind":"content_delta"})",
       }},
      {"claude-code-2.1.348/tool.jsonl",
       {
           R"({"input":{"command":"echo tool-ran","description":"run it"},"kind":"tool_use","toolId":"toolu_01","toolName":"Bash"})",
           R"({"kind":"tool_result","result":"tool-ran","toolId":"toolu_01"})",
           R"({"delta":"Hello from the fake model.","kind":"content_delta"})",
       }},
      {"claude-code-2.1.348/secret.jsonl",
       {
           R"({"input":{"command":"echo DB_PASSWORD=[REDACTED-ENV]","description":"run it"},"kind":"tool_use","toolId":"toolu_01","toolName":"Bash"})",
           R"({"kind":"tool_result","result":"DB_PASSWORD=[REDACTED-ENV]","toolId":"toolu_01"})",
           R"({"delta":"Connect with DB_PASSWORD=[REDACTED-ENV]","kind":"content_delta"})",
       }},
      // Claude Code's own notice of the API error is an error, not the answer (the result record
      // repeats it; the runner keeps one).
      {"claude-code-2.1.348/error.jsonl",
       {
           R"(error: API Error: 400 fake model refuses: quota exceeded)",
           R"(error: API Error: 400 fake model refuses: quota exceeded)",
       }},
      // The model starts a subagent (the Agent tool, run in the background): the call and its
      // result are the answer's; the subagent's own record ("Subagent words: ...", with its
      // parent_tool_use_id) gives nothing. The main agent answers twice (after the launch and
      // after the subagent's notice).
      {"claude-code-2.1.348/subagent.jsonl",
       {
           R"({"input":{"description":"Look around","prompt":"Look around the folder. CASE-SUB","subagent_type":"general-purpose"},"kind":"tool_use","toolId":"toolu_fake02","toolName":"Agent"})",
           "TOOL_RESULT toolu_fake02",
           R"({"delta":"The subagent is done.","kind":"content_delta"})",
           R"({"delta":"The subagent is done.","kind":"content_delta"})",
       }},
      {"codex-cli-0.177.3/text.jsonl",
       {
           R"(error: Model metadata for `fake-model` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.)",
           R"({"delta":"Hello from the fake model.","kind":"content_delta"})",
       }},
      {"codex-cli-0.177.3/tool.jsonl",
       {
           R"(error: Model metadata for `fake-model` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.)",
           R"({"input":{"command":"/bin/bash -lc 'echo tool-ran'"},"kind":"tool_use","toolId":"item_1","toolName":"command_execution"})",
           R"({"kind":"tool_result","result":"tool-ran\nexit code 0","toolId":"item_1"})",
           R"({"delta":"Hello from the fake model.","kind":"content_delta"})",
       }},
      {"codex-cli-0.177.3/secret.jsonl",
       {
           R"(error: Model metadata for `fake-model` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.)",
           R"({"input":{"command":"/bin/bash -lc 'echo DB_PASSWORD=[REDACTED-ENV]"},"kind":"tool_use","toolId":"item_1","toolName":"command_execution"})",
           R"({"kind":"tool_result","result":"DB_PASSWORD=[REDACTED-ENV]\nexit code 0","toolId":"item_1"})",
           R"({"delta":"Connect with DB_PASSWORD=[REDACTED-ENV]","kind":"content_delta"})",
       }},
      {"codex-cli-0.177.3/error.jsonl",
       {
           R"(error: Model metadata for `fake-model` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.)",
           R"(error: {"error": {"message": "fake model refuses: quota exceeded", "type": "invalid_request_error", "code": "bad"}})",
           R"(error: {"error": {"message": "fake model refuses: quota exceeded", "type": "invalid_request_error", "code": "bad"}})",
       }},
      {"codex-cli-0.177.3/reconnect.jsonl",
       {
           R"(error: Model metadata for `fake-model` not found. Defaulting to fallback metadata; this can degrade performance and cause issues.)",
           R"(error: Reconnecting... 1/5 (stream disconnected before completion: stream closed before response.completed))",
           R"(error: Reconnecting... 2/5 (stream disconnected before completion: stream closed before response.completed))",
           R"({"delta":"Hello from the fake model.","kind":"content_delta"})",
       }},
      {"gemini-cli-0.72.0/text.jsonl",
       {
           R"({"delta":"Hello from the fake model.","kind":"content_delta"})",
       }},
      {"gemini-cli-0.72.0/shell.jsonl",
       {
           R"({"input":{"command":"echo tool-ran","description":"run it"},"kind":"tool_use","toolId":"run_shell_command__run_shell_command_1797458277510_0","toolName":"run_shell_command"})",
           R"({"kind":"tool_result","result":"tool-ran","toolId":"run_shell_command__run_shell_command_1797458277510_0"})",
           R"({"delta":"Hello from the fake model.","kind":"content_delta"})",
       }},
      {"gemini-cli-0.72.0/secret.jsonl",
       {
           R"({"input":{"file_path":"config.txt"},"kind":"tool_use","toolId":"read_file__read_file_1797458255626_0","toolName":"read_file"})",
           R"({"kind":"tool_result","result":"","toolId":"read_file__read_file_1797458255626_0"})",
           R"({"delta":"Connect with DB_PASSWORD=[REDACTED-ENV]","kind":"content_delta"})",
       }},
      {"gemini-cli-0.72.0/error.jsonl",
       {
           R"(error: [API Error: fake model refuses: quota exceeded])",
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> got = map_file(c.file);
    // A long tool result is named by its id here.
    for (std::string& e : got) {
      auto parsed = json::parse_relaxed(e);
      if (parsed && parsed->is_object() && parsed->value("kind", "") == "tool_result" &&
          parsed->value("result", "").size() > 200)
        e = "TOOL_RESULT " + parsed->value("toolId", "");
    }
    EXPECT_EQ(got, c.want);
  }
}

// The whole file as a tool's standard output through the runner, ending with `exit_code`.
JobOutcome run_file(std::string_view name, int exit_code, std::vector<std::string>& wire) {
  platform::PosixProcessLauncher launcher;
  platform::SystemClock clock;
  AgentCommand command{"/bin/sh",
                       {"-c", "cat \"$0\"; exit " + std::to_string(exit_code), fixture(name)},
                       std::nullopt,
                       tool_of(name)};
  std::atomic<bool> cancel{false};
  EmitFn emit = [&](AgentEvent event) { wire.push_back(encode_agent_event("j", event)); };
  return run_agent_cli(launcher, clock, command, emit, cancel);
}

// A secret just before a closing quote: the tool_result record (quiet, role "user") gives its
// tool_result and no content, the result record gives nothing, and the summary is the answer.
TEST(RealToolLines, SecretBeforeAClosingQuote) {
  for (std::string_view file :
       {"claude-code-2.1.348/secret.jsonl", "codex-cli-0.177.3/secret.jsonl",
        "gemini-cli-0.72.0/secret.jsonl"}) {
    SCOPED_TRACE(file);
    std::vector<std::string> wire;
    JobOutcome outcome = run_file(file, 0, wire);
    ASSERT_TRUE(std::holds_alternative<JobCompleted>(outcome));
    EXPECT_EQ(std::get<JobCompleted>(outcome).summary, "Connect with DB_PASSWORD=[REDACTED-ENV]");
    ASSERT_EQ(wire.size(), 3u);
    EXPECT_NE(wire[0].find(R"("kind":"tool_use")"), std::string::npos) << wire[0];
    EXPECT_NE(wire[1].find(R"("kind":"tool_result")"), std::string::npos) << wire[1];
    EXPECT_NE(wire[2].find(R"("delta":"Connect with DB_PASSWORD=[REDACTED-ENV]")"),
              std::string::npos)
        << wire[2];
    for (const std::string& message : wire) EXPECT_EQ(message.find("hunter2"), std::string::npos);
  }
}

// A failed run ends with the errors the tool reported on its standard output (its standard error
// holds notices and stack traces), each once; notices of a run that then succeeds go nowhere.
TEST(RealToolLines, ReportedErrorsEndAFailedRun) {
  struct Case {
    std::string_view file;
    int exit_code;
    std::string message;
  };
  const Case kCases[] = {
      {"claude-code-2.1.348/error.jsonl", 1, "API Error: 400 fake model refuses: quota exceeded"},
      {"codex-cli-0.177.3/error.jsonl", 1,
       "Model metadata for `fake-model` not found. Defaulting to fallback metadata; this can "
       "degrade performance and cause issues.\n"
       R"({"error": {"message": "fake model refuses: quota exceeded", "type": "invalid_request_error", "code": "bad"}})"},
      {"gemini-cli-0.72.0/error.jsonl", 1, "[API Error: fake model refuses: quota exceeded]"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> wire;
    JobOutcome outcome = run_file(c.file, c.exit_code, wire);
    ASSERT_TRUE(std::holds_alternative<JobFailed>(outcome));
    EXPECT_EQ(std::get<JobFailed>(outcome).code, "TOOL_FAILED");
    EXPECT_EQ(std::get<JobFailed>(outcome).message, c.message);
  }
  std::vector<std::string> wire;
  JobOutcome outcome = run_file("codex-cli-0.177.3/reconnect.jsonl", 0, wire);
  ASSERT_TRUE(std::holds_alternative<JobCompleted>(outcome));
  EXPECT_EQ(std::get<JobCompleted>(outcome).summary, "Hello from the fake model.");
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(wire[0].find("Reconnecting"), std::string::npos);
}

} // namespace
} // namespace lm::relay
