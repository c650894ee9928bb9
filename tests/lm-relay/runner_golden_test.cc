// The runner's output as the relay receives it, byte for byte: a corpus of tool lines of every
// kind (plain text, JSON records of each tool, escapes, invalid UTF-8, secrets, key blocks, long
// lines) through a real child process, the runner and the message encoder, against a stored
// transcript. Any change in what reaches the wire shows here as a differing line.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lm-relay/job_runner.h"
#include "lm-relay/relay_message.h"
#include "platform/linux/posix_process_launcher.h"
#include "tests/lm-relay/runner_support.h"
#include "tests/support/test_support.h"

namespace lm::relay {
namespace {

using pty_core::AgentTool;

struct Case {
  std::string name;
  AgentTool tool;
  std::string output; // what the tool prints on standard output
};

std::string repeat(std::string_view piece, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += piece;
  return s;
}

std::vector<Case> corpus() {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV";
  const std::string key_block =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7bq\nabcdefghijklmnop\n-----END RSA "
      "PRIVATE KEY-----\n";
  std::vector<Case> cases = {
      {"plain_lines", AgentTool::kCodex,
       "Step 1: updated src/module_1.rs\n  padded line  \n\n   \nlast line without newline"},
      {"crlf_lines", AgentTool::kGemini, "first\r\nsecond\r\n\r\n"},
      {"codex_records", AgentTool::kCodex,
       R"({"type":"item.completed","item":{"type":"agent_message"},"delta":"chunk 1"})"
       "\n"
       R"({"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":2}})"
       "\n"
       R"({"type":"event","payload":{"message":"from payload"}})"
       "\n"
       R"({"payload":{"content":[{"type":"output_text","content":"p"}]}})"
       "\n"
       R"({"content":[{"type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}"}]})"
       "\n"
       R"({"content":[{"type":"function_call_output","call_id":"c","output":{"z":true,"a":[1,2.5,null]}}]})"
       "\n"},
      {"claude_records", AgentTool::kClaude,
       R"({"type":"system","subtype":"init","cwd":"/w","session_id":"s1"})"
       "\n"
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":" Hi "},{"type":"text","text":"  "},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la","n":[1,{"b":"c"}]}},{"type":"image"}]}})"
       "\n"
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image","source":{"z":1,"a":2}}]}]}})"
       "\n"
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"secret plan"}]}})"
       "\n"
       R"({"type":"content_block_delta","delta":"more"})"
       "\n"
       R"({"type":"result","subtype":"success","result":"done","usage":{"input_tokens":3}})"
       "\n"},
      {"gemini_records", AgentTool::kGemini,
       R"({"content":"answer"})"
       "\n"
       R"({"role":"User","content":"x"})"
       "\n"
       R"({"type":"human","content":"x"})"
       "\n"
       R"({"delta":"  ","text":"words"})"
       "\n"
       R"({"message":{"role":"assistant"},"content":"c"})"
       "\n"
       R"({"content":[{"type":"tool_result","content":42,"id":"i"}]})"
       "\n"
       R"({"content":[{"type":"tool_use","id":7,"toolId":"x"}]})"
       "\n"},
      {"escapes_and_unicode", AgentTool::kClaude,
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"caf\u00e9 \"q\" \\ \n tab\t \ud83d\ude00 ü"}]}})"
       "\n"
       R"({"delta":"control \u0001 and \u001f and \u007f"})"
       "\n"
       "héllo wörld — ünïcode 日本語 😀\n"
       R"({"text":"e\u0301 combining"})"
       "\n"},
      {"not_quite_json", AgentTool::kCodex,
       "{not json}\n{\"unterminated\":\n[1,2,3]\n\"just a string\"\n42\n{\"a\":1} "
       "trailing\n{}\n[]\nnull\n"},
      {"secrets_plain", AgentTool::kCodex,
       "export OPENAI_API_KEY=sk-proj-abcdefghijklmnopqrstuvwxyz0123\n"
       "token ghp_abcdefghijklmnopqrstuvwxyz0123456789 here\n"
       "Authorization: Bearer abcdefghijklmnop0123456789\n"
       "aws AKIAIOSFODNN7EXAMPLE key\n"
       "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
       "postgres://admin:hunter2@db.example.com/app\n"
       "jwt " +
           jwt +
           "\n"
           "ssn 123-45-6789 and not 000-12-3456\n"
           "card 4111 1111 1111 1111 and 4111111111111112\n"
           "mysql --password=hunter2 -u root\n"
           "//registry.npmjs.org/:_authToken=npm_abcdefghijklmnop\n"
           "xoxb-1234567890-abcdefghij slack\n"
           "PuTTY-User-Key-File-3: ssh-ed25519\n"
           "whsec_abcdefghijklmnopqrstu stripe sk_live_abcdefghijklmnopqrstu\n"
           "AIzaSyA1234567890abcdefghijklmnopqrstuv google ya29.abcdefghijklmnopqrstuvwxyz\n"
           "glpat-abcdefghijklmnopqrstuv gitlab\n"
           "x-api-key: s3cr3tvalue\n"
           "to\u0301ken=abc sk-\u0301abcdefghijklmnopqrstuvwxyz\n"},
      {"secrets_in_json", AgentTool::kClaude,
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"key sk-ant-abcdefghijklmnopqrstuvwxyz01"}]}})"
       "\n"
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t2","name":"Write","input":{"api_key":"sk-abcdefghijklmnopqrstuvwx","path":"/x","nested":["ghp_abcdefghijklmnopqrstuvwxyz0123456789"]}}]}})"
       "\n"
       R"({"delta":"escaped sk-\u0061bcdefghijklmnopqrstuvwxyz"})"
       "\n"
       R"({"delta":"split s\u0301k-abcdefghijklmnopqrstuvwxyz01"})"
       "\n"
       R"({"password":"hunter2","delta":"pw"})"
       "\n"
       R"({"content":[{"type":"tool_result","tool_use_id":"t2","content":"ssn 123-45-6789"}]})"
       "\n"},
      {"key_blocks", AgentTool::kCodex,
       "before\n" + key_block + "after\n-----BEGIN PRIVATE KEY-----\nunterminated body\n"},
      {"key_block_in_json", AgentTool::kClaude,
       R"({"delta":"-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----"})"
       "\n"},
      {"long_lines", AgentTool::kCodex,
       repeat("a", 70000) + "\n" + repeat("\xc3\xa9", 40000) + "\n" + "{\"delta\":\"" +
           repeat("b", 65000) + "\"}\n"},
      {"invalid_utf8_stops_the_stream", AgentTool::kCodex,
       "good line\nbad \xff\xfe line\nnot sent\n"},
      {"invalid_utf8_in_json", AgentTool::kClaude,
       "{\"delta\":\"ok\"}\n{\"delta\":\"\xc3\x28\"}\n{\"delta\":\"after\"}\n"},
      {"overlong_and_surrogate", AgentTool::kGemini, "fine\n\xed\xa0\x80 surrogate\n"},
      {"summary_long_first_line", AgentTool::kCodex, repeat("word ", 60) + "\nsecond\n"},
  };
  return cases;
}

std::string transcript() {
  platform::PosixProcessLauncher launcher;
  test::TempDir dir;
  std::ostringstream out;
  int index = 0;
  for (const Case& c : corpus()) {
    auto file = dir.path() / ("case" + std::to_string(index++) + ".txt");
    std::ofstream(file, std::ios::binary) << c.output;
    AgentCommand command{"/bin/cat", {file.string()}, std::nullopt, c.tool};
    std::atomic<bool> cancel{false};
    out << "== " << c.name << "\n";
    EmitFn emit = [&](AgentEvent event) { out << encode_agent_event("job-1", event) << "\n"; };
    JobOutcome outcome = run_agent_cli(launcher, command, emit, cancel);
    if (auto* done = std::get_if<JobCompleted>(&outcome)) {
      out << encode_agent_done("job-1", done->summary, done->usage) << "\n";
    } else {
      const auto& f = std::get<JobFailed>(outcome);
      out << encode_agent_error("job-1", f.code, f.message) << "\n";
    }
  }
  return out.str();
}

TEST(RunnerGolden, EncodedMessagesMatchTheStoredTranscript) {
  std::string actual = transcript();
  if (const char* write_to = std::getenv("LM_RUNNER_GOLDEN_WRITE"))
    std::ofstream(write_to, std::ios::binary) << actual;
  std::ifstream in(LM_RUNNER_GOLDEN, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << LM_RUNNER_GOLDEN;
  std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(expected.empty());
  std::istringstream a(actual), e(expected);
  std::string la, le;
  for (int line = 1;; ++line) {
    bool ga = static_cast<bool>(std::getline(a, la));
    bool ge = static_cast<bool>(std::getline(e, le));
    if (!ga && !ge) break;
    ASSERT_EQ(ga, ge) << "transcripts differ in length at line " << line;
    ASSERT_EQ(la.substr(0, 400), le.substr(0, 400)) << "line " << line;
    ASSERT_EQ(la, le) << "line " << line << " (past its first 400 bytes)";
  }
  EXPECT_EQ(actual, expected);
}

} // namespace
} // namespace lm::relay
