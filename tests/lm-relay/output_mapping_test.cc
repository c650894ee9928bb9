#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/unicode.h"
#include "lm-relay/output_mapping.h"

namespace lm::relay {
namespace {

using json::Generic;

// The events as their wire objects, one after another.
std::string dump(const std::vector<AgentEvent>& events) {
  std::string out;
  for (const auto& e : events) out += json::write(agent_event_json(e));
  return out;
}

// Events, then each error as "error:" and its text.
std::string dump(const MappedLine& line) {
  std::string out = dump(line.events);
  for (const auto& e : line.errors) out += "error:" + e;
  return out;
}

std::string map(std::string_view line) {
  std::uint64_t seq = 0;
  return dump(map_cli_line(AgentTool::kClaude, line, seq));
}

TEST(OutputMapping, Shapes) {
  struct Case {
    std::string_view name, line, want;
  };
  const Case kCases[] = {
      // A plain line is the answer's line as printed, its line feed and white space kept.
      {"plain_word", "hello", R"({"delta":"hello\n","kind":"content_delta"})"},
      {"plain_indented", "    return 1  ",
       R"({"delta":"    return 1  \n","kind":"content_delta"})"},
      {"plain_crlf", "hello\r\n", R"({"delta":"hello\n","kind":"content_delta"})"},
      {"blank_line", "", R"({"delta":"\n","kind":"content_delta"})"},
      {"spaces_only", "    ", R"({"delta":"    \n","kind":"content_delta"})"},
      {"type_text_whole_line", R"({"type":"text","text":"hi"})",
       R"({"delta":"{\"type\":\"text\",\"text\":\"hi\"}","kind":"content_delta"})"},
      {"assistant_message",
       R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":" Hi "},{"type":"text","text":"  "},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"image"}]}})",
       R"({"delta":" Hi ","kind":"content_delta"}{"input":{"command":"ls"},"kind":"tool_use","toolId":"t1","toolName":"Bash"})"},
      {"user_tool_result_parts",
       R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image","source":{"z":1,"a":2}}]}]}})",
       R"({"kind":"tool_result","result":"a{\"source\":{\"a\":2,\"z\":1},\"type\":\"image\"}","toolId":"t1"})"},
      {"user_text_is_quiet",
       R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"secret plan"}]}})",
       ""},
      {"type_user_content_string", R"({"type":"user","content":"x"})", ""},
      {"type_human_content_string", R"({"type":"human","content":"x"})", ""},
      {"role_capital_user", R"({"role":"User","content":"x"})",
       R"({"delta":"x","kind":"content_delta"})"},
      {"system_nothing", R"({"type":"system","subtype":"init","cwd":"/w"})", ""},
      {"system_fallback_is_quiet", R"({"type":"system","delta":"x"})", ""},
      {"content_string", R"({"content":"answer"})", R"({"delta":"answer","kind":"content_delta"})"},
      {"delta_string", R"({"type":"content_block_delta","delta":"more"})",
       R"({"delta":"more","kind":"content_delta"})"},
      {"payload_message", R"({"type":"event","payload":{"message":"from payload"}})",
       R"({"delta":"from payload","kind":"content_delta"})"},
      {"payload_content", R"({"payload":{"content":[{"type":"output_text","content":"p"}]}})",
       R"({"delta":"p","kind":"content_delta"})"},
      {"nothing_usable", R"({"type":"turn.completed","usage":{"input_tokens":1}})", ""},
      {"tool_use_first_id_not_string", R"({"content":[{"type":"tool_use","id":7,"toolId":"x"}]})",
       R"({"kind":"tool_use","toolId":"","toolName":"tool"})"},
      {"tool_use_empty_name", R"({"content":[{"type":"tool_use","name":"","input":null}]})",
       R"({"input":null,"kind":"tool_use","toolId":"","toolName":""})"},
      {"function_call_arguments_string",
       R"({"content":[{"type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}"}]})",
       R"({"input":"{\"a\":1}","kind":"tool_use","toolId":"c","toolName":"f"})"},
      {"tool_result_null", R"({"content":[{"type":"tool_result","content":null}]})",
       R"({"kind":"tool_result","result":"","toolId":""})"},
      {"tool_result_number", R"({"content":[{"type":"tool_result","content":42,"id":"i"}]})",
       R"({"kind":"tool_result","result":"42","toolId":"i"})"},
      {"tool_result_object",
       R"({"content":[{"type":"function_call_output","output":{"z":true,"a":[1]}}]})",
       R"({"kind":"tool_result","result":"{\"a\":[1],\"z\":true}","toolId":""})"},
      {"blank_items_fall_back",
       R"({"delta":"d","content":[{"type":"text","text":" "},{"type":"other"},5]})",
       R"({"delta":"d","kind":"content_delta"})"},
      {"content_object_then_text", R"({"content":{"a":1},"text":"t"})",
       R"({"delta":"t","kind":"content_delta"})"},
      {"blank_delta_ends_search", R"({"delta":"  ","text":"words"})", ""},
      {"message_object_content_absent", R"({"message":{"role":"assistant"},"content":"c"})",
       R"({"delta":"c","kind":"content_delta"})"},
      {"type_case_sensitive", R"({"content":[{"type":"Text","text":"x"}]})", ""},
      // The events come from the line as read: a rule that takes its value to the next white
      // space (over the closing quote) breaks nothing.
      {"secret_before_a_closing_quote", R"({"type":"assistant","content":"password=abc"})",
       R"({"delta":"password=[REDACTED-ENV]","kind":"content_delta"})"},
      // The tools' own records (Codex items, Gemini tool records); errors never become content.
      {"codex_agent_message",
       R"({"type":"item.completed","item":{"id":"item_1","type":"agent_message","text":"Hi"}})",
       R"({"delta":"Hi","kind":"content_delta"})"},
      {"codex_agent_message_started_gives_nothing",
       R"({"type":"item.started","item":{"id":"item_1","type":"agent_message","text":"Hi"}})", ""},
      {"codex_command_started",
       R"({"type":"item.started","item":{"id":"item_2","type":"command_execution","command":"ls","aggregated_output":"","exit_code":null,"status":"in_progress"}})",
       R"({"input":{"command":"ls"},"kind":"tool_use","toolId":"item_2","toolName":"command_execution"})"},
      {"codex_command_completed",
       R"({"type":"item.completed","item":{"id":"item_2","type":"command_execution","command":"ls","aggregated_output":"a\nb","exit_code":2,"status":"failed"}})",
       R"({"kind":"tool_result","result":"a\nb\nexit code 2","toolId":"item_2"})"},
      {"codex_command_declined",
       R"({"type":"item.completed","item":{"id":"item_3","type":"command_execution","command":"rm x","aggregated_output":"","exit_code":null,"status":"declined"}})",
       R"({"kind":"tool_result","result":"declined","toolId":"item_3"})"},
      {"codex_mcp_call",
       R"({"type":"item.started","item":{"id":"i4","type":"mcp_tool_call","server":"docs","tool":"search","arguments":{"q":"x"},"status":"in_progress"}})",
       R"({"input":{"q":"x"},"kind":"tool_use","toolId":"i4","toolName":"search"})"},
      {"codex_mcp_result",
       R"({"type":"item.completed","item":{"id":"i4","type":"mcp_tool_call","result":{"content":[{"type":"text","text":"found"}]},"status":"completed"}})",
       R"({"kind":"tool_result","result":"found","toolId":"i4"})"},
      {"codex_file_change",
       R"({"type":"item.completed","item":{"id":"i5","type":"file_change","changes":[{"path":"a.txt","kind":"add"}],"status":"completed"}})",
       R"({"input":{"changes":[{"kind":"add","path":"a.txt"}]},"kind":"tool_use","toolId":"i5","toolName":"file_change"})"
       R"({"kind":"tool_result","result":"completed","toolId":"i5"})"},
      {"codex_error_item",
       R"({"type":"item.completed","item":{"id":"i0","type":"error","message":"warn"}})", ""},
      {"codex_reconnecting_notice", R"({"type":"error","message":"Reconnecting... 2/5"})", ""},
      {"codex_turn_failed", R"({"type":"turn.failed","error":{"message":"boom"}})", ""},
      {"gemini_tool_use",
       R"({"type":"tool_use","tool_name":"read_file","tool_id":"r1","parameters":{"file_path":"a"}})",
       R"({"input":{"file_path":"a"},"kind":"tool_use","toolId":"r1","toolName":"read_file"})"},
      {"gemini_tool_result",
       R"({"type":"tool_result","tool_id":"r1","status":"success","output":"text"})",
       R"({"kind":"tool_result","result":"text","toolId":"r1"})"},
      {"gemini_tool_result_error",
       R"({"type":"tool_result","tool_id":"r2","status":"error","error":{"type":"x","message":"no such file"}})",
       R"({"kind":"tool_result","result":"no such file","toolId":"r2"})"},
      {"gemini_error_notice", R"({"type":"error","severity":"warning","message":"slow"})", ""},
      {"failed_result", R"({"type":"result","is_error":true,"result":"API Error"})", ""},
      // Secrets behind JSON escapes only show after decoding: they are redacted again there.
      {"escaped_token_in_delta", R"({"delta":"ghp\u005f16C7e42F292c6912E7710c838347Ae178B4a"})",
       R"({"delta":"[REDACTED-GH-TOKEN]","kind":"content_delta"})"},
      {"escaped_member_in_text_item",
       R"({"content":[{"type":"text","text":"{\"password\": \"hunter2\"}"}]})",
       R"({"delta":"{\"password\": \"[REDACTED-ENV]\"}","kind":"content_delta"})"},
      {"escaped_token_in_input",
       R"({"content":[{"type":"tool_use","name":"Bash","input":{"cmd":["curl -H 'x: Bearer\u0020abcdefghijklmnopqrstu'"]}}]})",
       R"({"input":{"cmd":["curl -H 'x: Bearer [REDACTED-BEARER]'"]},"kind":"tool_use","toolId":"","toolName":"Bash"})"},
      // Every string of a tool input is redacted as decoded text and with its member's name.
      {"input_secret_before_a_closing_quote",
       R"({"content":[{"type":"tool_use","name":"Bash","input":{"command":"export DB_PASSWORD=hunter2","description":"run it","password":"hunter2","list":["TOKEN=abc"]}}]})",
       R"({"input":{"command":"export DB_PASSWORD=[REDACTED-ENV]","description":"run it","list":["TOKEN=[REDACTED-ENV]"],"password":"[REDACTED-ENV]"},"kind":"tool_use","toolId":"","toolName":"Bash"})"},
      {"input_token_after_an_escaped_tab",
       R"({"content":[{"type":"tool_use","name":"Bash","input":{"h":"Bearer\tabcdefghijklmnopqrstu"}}]})",
       R"({"input":{"h":"Bearer [REDACTED-BEARER]"},"kind":"tool_use","toolId":"","toolName":"Bash"})"},
      {"escaped_token_in_result",
       R"({"content":[{"type":"tool_result","content":[{"text":"sk\u002dproj-abcdefghijklmnopqrstuvwx"}]}]})",
       R"({"kind":"tool_result","result":"[REDACTED-API-KEY]","toolId":""})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map(c.line), c.want);
  }
}

TEST(OutputMapping, SequenceCounterCountsRecords) {
  std::uint64_t seq = 0;
  // A blank line is a line break of a plain answer, and no record.
  EXPECT_EQ(dump(map_cli_line(AgentTool::kCodex, " \t", seq)),
            R"({"delta":" \t\n","kind":"content_delta"})");
  EXPECT_EQ(seq, 0u);
  EXPECT_TRUE(map_cli_line(AgentTool::kCodex, R"({"type":"system"})", seq).empty());
  EXPECT_EQ(seq, 1u);
  map_cli_line(AgentTool::kCodex, "x", seq);
  EXPECT_EQ(seq, 2u);
}

// A record longer than 1 MiB is read whole: its texts are cut to the event bound (on a character
// boundary), its raw JSON never becomes the answer, and a quiet record stays quiet.
TEST(OutputMapping, LongRecordsAreReadWhole) {
  const std::string big(std::size_t{1} << 20, 'a');
  std::uint64_t seq = 0;
  auto events = map_cli_line(AgentTool::kGemini,
                             R"({"type":"assistant","content":")" + big + R"(tail"})", seq);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ContentDelta>(events[0]).delta, big.substr(0, kMaxEventTextBytes));

  // A character that straddles the cut is left out whole.
  const std::string wide = std::string(kMaxEventTextBytes - 1, 'b') + "\u00e9";
  events = map_cli_line(
      AgentTool::kClaude,
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":")" +
          wide + R"("}]}})",
      seq);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ContentDelta>(events[0]).delta, wide.substr(0, kMaxEventTextBytes - 1));

  // Claude's result record repeats the answer and stays quiet; a user record too.
  EXPECT_TRUE(map_cli_line(AgentTool::kClaude,
                           R"({"type":"result","subtype":"success","is_error":false,"result":")" +
                               big + R"(","session_id":"s-1"})",
                           seq)
                  .empty());
  EXPECT_TRUE(
      map_cli_line(AgentTool::kClaude,
                   R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":")" +
                       big + R"("}]}})",
                   seq)
          .empty());

  // Codex's command with 2 MiB of output: its result, cut; nothing else.
  const std::string output(std::size_t{2} << 20, 'o');
  events = map_cli_line(
      AgentTool::kCodex,
      R"({"type":"item.completed","item":{"id":"item_0","type":"command_execution","command":"cat big","aggregated_output":")" +
          output + R"(","exit_code":0,"status":"completed"}})",
      seq);
  ASSERT_EQ(events.size(), 1u);
  const auto& result = std::get<ToolResult>(events[0]);
  EXPECT_EQ(result.tool_id, "item_0");
  EXPECT_EQ(result.result, output.substr(0, kMaxEventTextBytes));

  // A plain line over the cap is cut too.
  events = map_cli_line(AgentTool::kGemini, std::string((std::size_t{1} << 20) + 10, 'p'), seq);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ContentDelta>(events[0]).delta.size(), kMaxEventTextBytes);
}

// `n` quotes as a JSON string writes them.
std::string repeat_escaped_quote(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "\\\"";
  return out;
}

// Every event's texts are bounded as written, escapes counted: a delta of control characters, a
// tool input whose strings take six bytes a character written.
TEST(OutputMapping, EveryEventIsBoundedAsWritten) {
  std::uint64_t seq = 0;
  const std::string controls(std::size_t{200} << 10, '\x01');
  std::string escaped;
  for (std::size_t i = 0; i < controls.size(); ++i) escaped += "\\u0001";
  auto events = map_cli_line(
      AgentTool::kClaude,
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"x)" +
          escaped +
          R"("},{"type":"tool_use","id":"t1","name":"Write","input":{"file_path":"/w/a","content":")" +
          escaped + R"(","n":[1,2,3]}}]}})",
      seq);
  ASSERT_EQ(events.size(), 2u);
  // The whole message, with a job id of 2 KiB.
  const std::string job_id(2048, 'j');
  for (const AgentEvent& e : events) {
    const std::string written = encode_agent_event(job_id, e);
    EXPECT_LE(written.size(), kMaxEventBytes);
    EXPECT_GT(written.size(), kMaxEventTextBytes - 64);
  }
  const auto& use = std::get<ToolUse>(events[1]);
  ASSERT_TRUE(use.input && use.input->is_object());
  EXPECT_EQ((*use.input)["file_path"], "/w/a");
  EXPECT_EQ((*use.input)["n"], Generic::parse("[1,2,3]"));
  EXPECT_LE(json::write(*use.input).size(), kMaxEventTextBytes);

  // An input too large in its shape alone goes as its JSON text, cut.
  std::string numbers = "[";
  for (int i = 0; i < 300000; ++i) numbers += (i ? ",1234" : "1234");
  numbers += "]";
  events = map_cli_line(
      AgentTool::kClaude,
      R"({"content":[{"type":"tool_use","id":"t2","name":"f","input":)" + numbers + "}]}", seq);
  ASSERT_EQ(events.size(), 1u);
  const auto& shaped = std::get<ToolUse>(events[0]);
  ASSERT_TRUE(shaped.input && shaped.input->is_string());
  EXPECT_TRUE(shaped.input->get<std::string>().starts_with("[1234,1234"));
  EXPECT_LE(encode_agent_event(job_id, events[0]).size(), kMaxEventBytes);

  // Labels as long as a line: each cut to its bound, the message still within the bound.
  const std::string label(std::size_t{600} << 10, '"');
  events = map_cli_line(
      AgentTool::kClaude,
      R"({"content":[{"type":"tool_use","id":")" + repeat_escaped_quote(label.size()) +
          R"(","name":")" + repeat_escaped_quote(label.size()) + R"(","input":")" +
          std::string(std::size_t{1} << 20, 'i') + R"("},{"type":"tool_result","tool_use_id":")" +
          repeat_escaped_quote(label.size()) + R"(","content":")" +
          std::string(std::size_t{1} << 20, 'r') + R"("}]})",
      seq);
  ASSERT_EQ(events.size(), 2u);
  for (const AgentEvent& e : events)
    EXPECT_LE(encode_agent_event(job_id, e).size(), kMaxEventBytes);
  EXPECT_EQ(std::get<ToolUse>(events[0]).tool_id, std::string(kMaxEventLabelBytes / 2, '"'));
}

// plain_text_events trims exactly the White_Space characters, whatever byte starts or ends the
// text; a tool's plain line keeps them all and gains its line feed.
TEST(OutputMapping, PlainTextTrimsWhiteSpaceAtEitherEnd) {
  std::vector<std::string> ends = {"\u00a0", "\u0085", "\u2003", "\u3000", "\u200b", "\u00e9"};
  for (int c = 1; c < 128; ++c) {
    if (c != '\n' && c != '\r') ends.emplace_back(1, static_cast<char>(c));
  }
  for (const std::string& end : ends) {
    for (const std::string& text : {end + "x" + end, end + "x", "x" + end, end}) {
      std::string_view want = unicode::trim_white_space(text);
      std::string want_dump = want.empty() ? "" : dump({ContentDelta{std::string(want)}});
      EXPECT_EQ(dump(plain_text_events(text)), want_dump) << "text: " << text;
      // The same text as a tool's line, whose bytes the delta takes over.
      std::string line = text;
      std::uint64_t seq = 0;
      std::vector<AgentEvent> events = {ContentDelta{"left from the line before"}};
      map_cli_line_into(AgentTool::kCodex, line, seq, events);
      EXPECT_EQ(dump(events), dump({ContentDelta{text + "\n"}})) << "text: " << text;
    }
  }
}

// Claude Code's own notices are the job's errors, not its answer: an API error, a missing login
// (assistant records of its made-up model, flagged as API errors).
TEST(OutputMapping, ClaudeNoticesAreErrors) {
  struct Case {
    std::string_view name, line, want;
  };
  const Case kCases[] = {
      {"api_error",
       R"({"type":"assistant","message":{"id":"6219683c","model":"<synthetic>","role":"assistant","type":"message","content":[{"type":"text","text":"API Error: 400 fake model refuses"}]},"parent_tool_use_id":null,"session_id":"s","error":"unknown","is_api_error_message":true,"api_error_status":400})",
       "error:API Error: 400 fake model refuses"},
      {"not_logged_in",
       R"({"type":"assistant","message":{"id":"a1","model":"<synthetic>","role":"assistant","type":"message","content":[{"type":"text","text":"Not logged in \u00b7 Please run /login"}]},"parent_tool_use_id":null,"session_id":"s","error":"authentication_failed","is_api_error_message":true})",
       "error:Not logged in \u00b7 Please run /login"},
      {"flag_alone",
       R"({"type":"assistant","message":{"model":"claude-x","role":"assistant","content":[{"type":"text","text":"overloaded"}]},"is_api_error_message":true})",
       "error:overloaded"},
      {"synthetic_model_alone",
       R"({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"Prompt is too long"}]}})",
       "error:Prompt is too long"},
      // Not a notice: an answer whose flag is false, and another kind of record.
      {"flag_false",
       R"({"type":"assistant","message":{"model":"claude-x","role":"assistant","content":[{"type":"text","text":"fine"}]},"is_api_error_message":false})",
       R"({"delta":"fine","kind":"content_delta"})"},
      {"other_kind",
       R"({"type":"event","message":{"model":"<synthetic>","content":[{"type":"text","text":"t"}]}})",
       R"({"delta":"t","kind":"content_delta"})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::uint64_t seq = 0;
    EXPECT_EQ(dump(map_cli_line_with_errors(AgentTool::kClaude, c.line, seq)), c.want);
    seq = 0;
    EXPECT_EQ(dump(detail::map_cli_line_by_tree(AgentTool::kClaude, c.line, seq)), c.want);
  }
}

// A subagent's records (Claude's Task tool) name the call they run under: none of their words,
// tool calls or results are the job's answer; the Task call and its result are.
TEST(OutputMapping, SubagentRecordsGiveNothing) {
  const std::string_view kLines[] = {
      R"({"type":"assistant","message":{"id":"m1","model":"claude-x","role":"assistant","content":[{"type":"tool_use","id":"toolu_task","name":"Task","input":{"description":"look","prompt":"Find it","subagent_type":"general-purpose"}}]},"parent_tool_use_id":null,"session_id":"s"})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"Find it"}]},"parent_tool_use_id":"toolu_task","session_id":"s"})",
      R"({"type":"assistant","message":{"id":"m2","model":"claude-x","role":"assistant","content":[{"type":"text","text":"I will look in the folder."},{"type":"tool_use","id":"toolu_sub","name":"Bash","input":{"command":"ls"}}]},"parent_tool_use_id":"toolu_task","session_id":"s"})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_sub","content":"a.txt"}]},"parent_tool_use_id":"toolu_task","session_id":"s"})",
      R"({"type":"assistant","message":{"id":"m3","model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"API Error: 500"}]},"is_api_error_message":true,"parent_tool_use_id":"toolu_task","session_id":"s"})",
      R"({"type":"assistant","message":{"id":"m4","model":"claude-x","role":"assistant","content":[{"type":"text","text":"Found a.txt"}]},"parent_tool_use_id":"toolu_task","session_id":"s"})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_task","content":[{"type":"text","text":"Found a.txt"}]}]},"parent_tool_use_id":null,"session_id":"s"})",
      R"({"type":"assistant","message":{"id":"m5","model":"claude-x","role":"assistant","content":[{"type":"text","text":"The folder holds a.txt."}]},"parent_tool_use_id":null,"session_id":"s"})",
  };
  const std::string want =
      R"({"input":{"description":"look","prompt":"Find it","subagent_type":"general-purpose"},"kind":"tool_use","toolId":"toolu_task","toolName":"Task"})"
      R"({"kind":"tool_result","result":"Found a.txt","toolId":"toolu_task"})"
      R"({"delta":"The folder holds a.txt.","kind":"content_delta"})";
  std::uint64_t seq = 0;
  std::uint64_t tree_seq = 0;
  std::string out;
  std::string tree;
  for (std::string_view line : kLines) {
    out += dump(map_cli_line_with_errors(AgentTool::kClaude, line, seq));
    tree += dump(detail::map_cli_line_by_tree(AgentTool::kClaude, line, tree_seq));
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ(tree, want);
  EXPECT_EQ(seq, std::size(kLines));
}

// The view-based reading of JSON lines gives what the full reader's tree gives, event for event
// and record for record: over lines of every shape the mapping reads, and every one-byte change
// of them (deleted, doubled, or replaced by a JSON token character), so the accepted and refused
// texts meet at every position.
TEST(OutputMapping, ViewAgreesWithTheTreeReader) {
  std::vector<std::string> seeds = {
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":" Hi \n"},{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls","n":[1,-2.5e3,null,true]}}]},"session_id":"s"})",
      R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"text","text":"a"},{"type":"image","z":1,"a":-0}]}]}})",
      R"({"content":[{"type":"function_call","call_id":"c","name":"f","arguments":"{\"a\":1}"},{"type":"function_call_output","id":"i","output":[["x"],{"text":5},"z",1E2]}]})",
      R"({"type":"item.completed","item":{"type":"agent_message"},"delta":"chunk \u00e9 \ud83d\ude00"})",
      R"({"payload":{"message":"p","content":"c"},"role":"","kind":"user","text":"t"})",
      R"({"type":"text","type":"x","delta":"d","delta":"e","message":{"role":7},"role":"system"})",
      R"({"n":18446744073709551616,"m":-9223372036854775809,"delta":"big"})",
      R"({"\u0074ype":"user","content":"escaped key"})",
      "{\"delta\":\"caf\xc3\xa9 \xe6\x97\xa5\",\"ключ\":\"значение\"}",
      R"({"content":[{"type":"tool_result","content":{"b":[1,{"y":2,"x":1}],"a":"s"}}]})",
      R"({"delta":"ghp_abcdefghijklmnopqrstuvwxyz0123456789 and sk-proj-abcdefghijklmnopqrstuvwxyz0123"})",
      R"({"content":[{"type":"tool_use","input":{"key":"AKIAIOSFODNN7EXAMPLE"}}],"text":"x"})",
      R"(  { "delta" : "spaced" , "content" : [ ] }  )",
      R"({"type":"item.completed","item":{"id":"i","type":"command_execution","command":"ls","aggregated_output":"a","exit_code":0}})",
      R"({"type":"item.started","item":{"id":"i","type":"agent_message","text":"x"},"delta":"d"})",
      R"({"type":"error","message":"Reconnecting... 1/5","delta":"d"})",
      R"({"type":"tool_use","tool_name":"t","tool_id":"i","parameters":{"k":"DB_PASSWORD=x"}})",
      R"({"type":"result","is_error":true,"errors":["a","b"],"status":"error"})",
  };
  // Nesting at the reader's limit and one past it; a number that overflows a double.
  for (std::size_t depth : {126, 127}) {
    seeds.push_back(R"({"delta":"deep","a":)" + std::string(depth, '[') + std::string(depth, ']') +
                    "}");
  }
  seeds.push_back(R"({"a":1e308,"b":1e309,"c":2e-400,"delta":"huge"})");
  constexpr std::string_view kTokens = "{}[]\":,\\u0-e. ntf\x01\xc3";
  std::vector<std::string> lines;
  for (const std::string& seed : seeds) {
    lines.push_back(seed);
    for (std::size_t i = 0; i < seed.size(); ++i) {
      lines.push_back(seed.substr(0, i) + seed.substr(i + 1));
      lines.push_back(seed.substr(0, i + 1) + seed.substr(i));
      for (char c : kTokens) {
        if (c == seed[i]) continue;
        std::string changed = seed;
        changed[i] = c;
        lines.push_back(std::move(changed));
      }
    }
  }
  std::size_t differ = 0;
  std::vector<AgentEvent> reused; // one vector for every line, as the runner keeps it
  for (const std::string& line : lines) {
    for (AgentTool tool : {AgentTool::kClaude, AgentTool::kCodex}) {
      std::uint64_t seq_view = 5, seq_tree = 5, seq_into = 5;
      std::string view = dump(map_cli_line_with_errors(tool, line, seq_view));
      std::string tree = dump(detail::map_cli_line_by_tree(tool, line, seq_tree));
      std::string owned = line;
      std::vector<std::string> errors;
      map_cli_line_into(tool, owned, seq_into, reused, &errors);
      std::string into = dump(MappedLine{reused, errors});
      if (view != tree || seq_view != seq_tree || into != view || seq_into != seq_view) {
        if (++differ <= 5)
          ADD_FAILURE() << "line: " << line << "\nview: " << view << "\ntree: " << tree
                        << "\ninto: " << into;
      }
    }
  }
  EXPECT_EQ(differ, 0u) << "of " << lines.size() << " lines";
}

} // namespace
} // namespace lm::relay
