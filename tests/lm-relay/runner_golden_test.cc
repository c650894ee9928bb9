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
#include "platform/linux/system_services.h"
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
      // Keys spelled with escapes, named twice (the last wins), or met inside nested values.
      {"json_keys", AgentTool::kClaude,
       R"({"\u0074ype":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"escaped key"}]}})"
       "\n"
       R"({"de\u006Cta":"escaped delta key"})"
       "\n"
       R"({"type":"text","type":"user","content":"last type wins: quiet"})"
       "\n"
       R"({"type":"user","type":"text","content":"last type wins: text"})"
       "\n"
       R"({"delta":"first","delta":"second"})"
       "\n"
       R"({"message":{"role":"user"},"message":{"role":"assistant","content":"later message"}})"
       "\n"
       R"({"content":[{"type":"text","text":"a","text":"b"},{"type":"tool_use","name":"n","name":"m","input":{"k":1,"k":{"z":2,"a":[3]}}}]})"
       "\n"
       R"({"nested":{"delta":"not top level","type":"user"},"list":[{"content":"x"}],"text":"top"})"
       "\n"
       R"({"payload":{"content":"payload string"}})"
       "\n"
       R"({"payload":[1],"content":{"a":1}})"
       "\n"
       R"({"role":"","message":"plain message member"})"
       "\n"
       R"({"message":{"role":7},"role":"system","text":"quiet by role"})"
       "\n"
       R"({"type":"","kind":"user","delta":"quiet by kind"})"
       "\n"
       R"({"type":"system","content":[{"type":"tool_use","id":"q"},{"type":"text","text":"hidden"}]})"
       "\n"
       R"({"content":[{"type":"tool_use","toolId":"tid","toolName":"tn","args":null},{"type":"function_call","call_id":"c2","arguments":{"b":[true,false,null],"a":"\u00e9\n"}},{"type":"tool_use","name":null,"id":"","input":[]}]})"
       "\n"
       R"({"content":[{"type":"tool_result","tool_use_id":null,"toolId":"t","result":"r"},{"type":"function_call_output","id":"i","output":[["x"],{"text":5},{"text":"y"},"z",null,1.5]},{"type":"tool_result","call_id":"c","content":true},{"type":"tool_result"}]})"
       "\n"
       R"({"content":[{"type":"Text","text":"wrong case"},{"type":"output_text","text":"out"},{"type":"text","content":"from content"},{"type":"text","text":7,"content":"from content 2"},"str",null,{"type":3}]})"
       "\n"},
      // Numbers, white space, and texts that look like JSON but are not (each becomes a text
      // record, so the whole line is the delta).
      {"json_lexical", AgentTool::kGemini,
       R"(  {"delta":"spaces around"}  )"
       "\n"
       "\t{\"delta\":\"tab around\"}\t\r\n"
       R"({"n":[0,-0,1E2,1e-2,-12.50,18446744073709551615,18446744073709551616,-92233720368547758090000,1.7976931348623157e308],"content":[{"type":"tool_result","content":[0,-0,1E2,-12.50,18446744073709551616,2.2250738585072014e-320]}]})"
       "\n"
       R"({"n":-9223372036854775809,"delta":"a number the redaction takes for a card"})"
       "\n"
       R"({"a":1e999,"delta":"overflowing number"})"
       "\n"
       R"({"a":01,"delta":"leading zero"})"
       "\n"
       R"({"a":1.,"delta":"bare point"})"
       "\n"
       R"({"a":-,"delta":"bare minus"})"
       "\n"
       R"({"a":tru,"delta":"bad literal"})"
       "\n"
       R"({"a":1,,"delta":"double comma"})"
       "\n"
       R"({"delta":"trailing comma",})"
       "\n"
       R"({'delta':'single quotes'})"
       "\n"
       R"({"delta":"bad escape \x41"})"
       "\n"
       R"({"delta":"lone surrogate \ud800"})"
       "\n"
       R"({"delta":"low surrogate first \udc00\ud800"})"
       "\n"
       R"({"delta":"short escape \u12"})"
       "\n"
       "{\"delta\":\"raw tab\tinside\"}\n"
       R"({"delta":"escaped nul \u0000 ok"})"
       "\n"
       "{\"delta\":\"raw nul " +
           std::string(1, '\0') +
           " inside\"}\n"
           "\xef\xbb\xbf{\"delta\":\"after a byte-order mark\"}\n"
           R"({"delta":"two values"}{"delta":"x"})"
           "\n"
           R"({"delta":"unclosed")"
           "\n"
           R"({"delta":"wrong close"])"
           "\n"
           R"({"type":"text","delta":"kind text"})"
           "\n"
           R"({"delta":"non-ASCII key","ключ":"значение","日本":"語"})"
           "\n"
           R"({"delta":"\ud83d\ude00 \u00e9 \/ \b\f\r\t"})"
           "\n"
           R"({"delta":"")"
           "\n"
           R"({"delta":"","text":"an empty delta ends the search"})"
           "\n"
           R"({"delta":"   "})"
           "\n"
           R"({"delta":"\u0020\u00a0\u2003"})"
           "\n"
           R"({"content":[],"delta":"empty content array"})"
           "\n"
           R"({} {})"
           "\n"
           R"({ "delta" : "spaced tokens" , "type" : "x" })"
           "\n" +
           repeat("[", 126) + repeat("]", 126) + "\n" + "{\"a\":" + repeat("[", 126) +
           repeat("]", 126) + ",\"delta\":\"depth 127\"}\n" + "{\"a\":" + repeat("[", 127) +
           repeat("]", 127) + ",\"delta\":\"depth 128\"}\n"},
      // Secrets the redaction replaces inside JSON: the record's text is then read again.
      {"json_redacted_records", AgentTool::kClaude,
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"Bash","input":{"cmd":"curl -H 'Authorization: Bearer abcdefghijklmnop0123456789'"}}]}})"
       "\n"
       R"({"delta":"token ghp_abcdefghijklmnopqrstuvwxyz0123456789 \n and more"})"
       "\n"
       R"({"session_id":"sk-proj-abcdefghijklmnopqrstuvwxyz0123","type":"user","content":"quiet"})"
       "\n"
       R"({"content":[{"type":"tool_result","tool_use_id":"t","content":{"k":"AKIAIOSFODNN7EXAMPLE","a":1}}]})"
       "\n"},
  };
  return cases;
}

std::string transcript() {
  platform::PosixProcessLauncher launcher;
  platform::SystemClock clock;
  test::TempDir dir;
  std::ostringstream out;
  int index = 0;
  for (const Case& c : corpus()) {
    auto file = dir.path() / ("case" + std::to_string(index++) + ".txt");
    std::ofstream(file, std::ios::binary) << c.output;
    AgentCommand command{"/bin/cat", {file.string()}, std::nullopt, c.tool, {}, std::nullopt};
    std::atomic<bool> cancel{false};
    out << "== " << c.name << "\n";
    EmitFn emit = [&](AgentEvent event) { out << encode_agent_event("job-1", event) << "\n"; };
    JobOutcome outcome = run_agent_cli(launcher, clock, command, emit, cancel);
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
