// Private keys and tokens in every form the real tools print a file (the Read tool's numbered
// lines, `cat -n`, `grep -n`, "> " quoting, a diff of a removed key, Codex command output, plain
// answer lines) through the stream's key-block tracker and the output mapping, as the runner
// takes a line. Real keys (ssh-keygen and openssl, tests/fixtures/pty-core/keys) in the real
// tools' record shapes. Two properties: no event holds any run of a key body line or a token
// (the key material never leaves in any form), and, as the differential against redacting each
// raw line whole, nothing that redaction would have removed is in an event.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "lm-relay/output_mapping.h"
#include "loamstead-pty-core/key_block.h"
#include "loamstead-pty-core/redact.h"

namespace lm::relay {
namespace {

using json::Generic;
using Lines = std::vector<std::string>;

// How long a run of a secret must be to count as a leak.
constexpr std::size_t kRun = 12;

Lines key_lines(std::string_view file) {
  std::ifstream in(std::string(LM_FIXTURES_DIR) + "/pty-core/keys/" + std::string(file),
                   std::ios::binary);
  EXPECT_TRUE(in) << file;
  Lines lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The body lines of a key: every line but its boundaries.
Lines body_of(const Lines& key) {
  Lines body;
  for (const auto& line : key) {
    if (!line.starts_with("-----")) body.push_back(line);
  }
  return body;
}

std::string numbered(const Lines& lines, const char* format) {
  std::string out;
  int n = 1;
  for (const auto& line : lines) {
    char number[32];
    std::snprintf(number, sizeof number, format, n++);
    out += number + line + "\n";
  }
  return out;
}

// The file as the tools show it.
struct View {
  std::string name;
  std::string text;
};

std::vector<View> views_of(const Lines& key, std::string_view file) {
  std::string plain;
  for (const auto& line : key) plain += line + "\n";
  // Claude Code's Read tool: "N<tab>" and a numbered empty line after the last line feed; its
  // older form "     N→".
  std::string read_tab = numbered(key, "%d\t") + std::to_string(key.size() + 1) + "\t";
  std::string read_arrow = numbered(key, "%6d\u2192");
  std::string grep = numbered(key, (std::string(file) + ":%d:").c_str());
  std::string grep_context = "1:" + key[0] + "\n";
  for (std::size_t i = 1; i < key.size(); ++i)
    grep_context += std::to_string(i + 1) + "-" + key[i] + "\n";
  std::string quoted;
  for (const auto& line : key) quoted += "> " + line + "\n";
  std::string diff = "diff --git a/" + std::string(file) + " b/" + std::string(file) +
                     "\ndeleted file mode 100600\n--- a/" + std::string(file) +
                     "\n+++ /dev/null\n@@ -1," + std::to_string(key.size()) + " +0,0 @@\n";
  for (const auto& line : key) diff += "-" + line + "\n";
  std::string head2 = key[0] + "\n" + key[1] + "\n";
  std::string head2_numbered = numbered({key[0], key[1]}, "%6d\t");
  return {{"plain", plain},           {"read_tab", read_tab},
          {"read_arrow", read_arrow}, {"cat_n", numbered(key, "%6d\t")},
          {"grep_n", grep},           {"grep_context", grep_context},
          {"quoted", quoted},         {"diff", diff},
          {"head_2", head2},          {"head_2_cat_n", head2_numbered}};
}

// A text as each tool prints it on standard output: the lines of one stream.
struct Stream {
  std::string name;
  pty_core::AgentTool tool;
  Lines lines;
};

std::string compact(const Generic& value) {
  return json::write(value);
}

std::vector<Stream> streams_of(const std::string& text, const std::string& path) {
  const Generic claude_result = {
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", Generic::array({{{"tool_use_id", "toolu_01"},
                                     {"type", "tool_result"},
                                     {"content", text},
                                     {"is_error", false}}})}}},
      {"parent_tool_use_id", nullptr},
      {"session_id", "5763c211-aa7b-4e17-af37-128193120f72"},
      {"tool_use_result",
       {{"type", "text"},
        {"file", {{"filePath", path}, {"content", text}, {"numLines", 7}, {"startLine", 1}}}}}};
  const Generic claude_answer = {
      {"type", "assistant"},
      {"message",
       {{"role", "assistant"},
        {"model", "claude-test"},
        {"content", Generic::array({{{"type", "text"}, {"text", "Here it is:\n" + text}}})}}},
      {"parent_tool_use_id", nullptr},
      {"session_id", "5763c211-aa7b-4e17-af37-128193120f72"}};
  // An MCP tool's result: one text part per line.
  Generic parts = Generic::array();
  for (std::size_t start = 0; start < text.size();) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
    parts.push_back({{"type", "text"}, {"text", text.substr(start, end - start)}});
    start = end;
  }
  const Generic claude_parts = {{"type", "user"},
                                {"message",
                                 {{"role", "user"},
                                  {"content", Generic::array({{{"tool_use_id", "toolu_02"},
                                                               {"type", "tool_result"},
                                                               {"content", parts}}})}}},
                                {"parent_tool_use_id", nullptr}};
  const Generic codex_done = {{"type", "item.completed"},
                              {"item",
                               {{"id", "item_0"},
                                {"type", "command_execution"},
                                {"command", "/bin/bash -lc 'cat -n " + path + "'"},
                                {"aggregated_output", text},
                                {"exit_code", 0},
                                {"status", "completed"}}}};
  const Generic codex_answer = {
      {"type", "item.completed"},
      {"item", {{"id", "item_1"}, {"type", "agent_message"}, {"text", text}}}};
  Lines plain;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) plain.push_back(text.substr(start));
      break;
    }
    plain.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return {{"claude_tool_result", pty_core::AgentTool::kClaude, {compact(claude_result)}},
          {"claude_answer", pty_core::AgentTool::kClaude, {compact(claude_answer)}},
          {"claude_result_parts", pty_core::AgentTool::kClaude, {compact(claude_parts)}},
          {"codex_command", pty_core::AgentTool::kCodex, {compact(codex_done)}},
          {"codex_answer", pty_core::AgentTool::kCodex, {compact(codex_answer)}},
          {"gemini_plain", pty_core::AgentTool::kGemini, plain}};
}

// Every text of a stream's events and errors, as the runner takes its lines: the stream's
// key-block tracker first, then the mapping.
std::string event_texts(const Stream& stream) {
  pty_core::KeyBlockTracker keys;
  std::uint64_t seq = 0;
  std::string all;
  for (const std::string& raw : stream.lines) {
    std::string line = raw;
    if (auto replaced = keys.filter(line)) line = std::move(*replaced);
    MappedLine mapped = map_cli_line_with_errors(stream.tool, line, seq);
    for (const AgentEvent& e : mapped.events) all += json::write(agent_event_json(e)) + "\n";
    for (const auto& e : mapped.errors) all += e + "\n";
  }
  // The texts as decoded too: a run split by an escape in the JSON form is whole here.
  std::string decoded;
  std::uint64_t seq2 = 0;
  pty_core::KeyBlockTracker keys2;
  for (const std::string& raw : stream.lines) {
    std::string line = raw;
    if (auto replaced = keys2.filter(line)) line = std::move(*replaced);
    for (const AgentEvent& e : map_cli_line(stream.tool, line, seq2)) {
      if (auto* d = std::get_if<ContentDelta>(&e)) decoded += d->delta;
      if (auto* r = std::get_if<ToolResult>(&e)) decoded += r->result;
      if (auto* u = std::get_if<ToolUse>(&e); u && u->input) decoded += json::write(*u->input);
      decoded += "\n";
    }
  }
  return all + decoded;
}

// Each line redacted whole, as the rules read it: the form the mapping's reading replaced.
std::string raw_redacted(const Stream& stream) {
  std::string all;
  for (const auto& line : stream.lines) all += pty_core::redact_text(line).text + "\n";
  return all;
}

// The first run of `secret` (kRun bytes) that is in `haystack`, or empty.
std::string leaked_run(const std::string& secret, const std::string& haystack) {
  for (std::size_t i = 0; i + kRun <= secret.size(); ++i) {
    std::string run = secret.substr(i, kRun);
    if (haystack.find(run) != std::string::npos) return run;
  }
  return {};
}

// The runs of `secret` that the raw form removed and `haystack` still holds.
std::string leaked_beyond_raw(const std::string& secret, const std::string& raw,
                              const std::string& haystack) {
  for (std::size_t i = 0; i + kRun <= secret.size(); ++i) {
    std::string run = secret.substr(i, kRun);
    if (raw.find(run) == std::string::npos && haystack.find(run) != std::string::npos) return run;
  }
  return {};
}

TEST(KeyRedaction, NoRunOfAKeyBodyLeavesInAnyFormAToolPrintsIt) {
  const char* kKeys[] = {"id_ed25519", "id_rsa", "rsa_traditional.pem", "ed25519_pkcs8.pem"};
  int checked = 0;
  for (const char* file : kKeys) {
    const Lines key = key_lines(file);
    ASSERT_GE(key.size(), 3u) << file;
    const Lines body = body_of(key);
    for (const View& view : views_of(key, file)) {
      for (const Stream& stream : streams_of(view.text, std::string("/home/u/.ssh/") + file)) {
        SCOPED_TRACE(std::string(file) + " " + view.name + " " + stream.name);
        const std::string out = event_texts(stream);
        const std::string raw = raw_redacted(stream);
        const bool unfinished = view.name.starts_with("head_2");
        for (const std::string& line : unfinished ? Lines{key[1]} : body) {
          // A block is followed within one string; a block split over strings goes whole when
          // it is finished (as the raw line's rule takes it), else from its first line only.
          if (!(unfinished && stream.name == "claude_result_parts")) {
            EXPECT_EQ(leaked_run(line, out), "") << out.substr(0, 2000);
          }
          EXPECT_EQ(leaked_beyond_raw(line, raw, out), "");
        }
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 4 * 10 * 6);
}

TEST(KeyRedaction, WordsAroundAKeyStay) {
  // The key goes; the record's other words, the line numbers after it and the answer do not.
  const Lines key = key_lines("id_ed25519");
  std::string text = numbered(key, "%d\t") + std::to_string(key.size() + 1) + "\tafter the key";
  auto streams = streams_of(text, "/home/u/.ssh/id_ed25519");
  const std::string out = event_texts(streams[0]);
  EXPECT_NE(out.find("[REDACTED-PRIVATE-KEY]"), std::string::npos) << out;
  EXPECT_NE(out.find("after the key"), std::string::npos) << out;
  EXPECT_EQ(out.find("b3Bl"), std::string::npos) << out;
}

TEST(KeyRedaction, AnUnfinishedKeyInAToolResultLeavesTheNextRecordAlone) {
  // `head -n 2 id_ed25519` as a Bash result, then an answer that names the end boundary.
  const Lines key = key_lines("id_ed25519");
  const std::string head = key[0] + "\n" + key[1] + "\n";
  const Generic result = {
      {"type", "user"},
      {"message",
       {{"role", "user"},
        {"content", Generic::array({{{"tool_use_id", "toolu_01"},
                                     {"type", "tool_result"},
                                     {"content", head},
                                     {"is_error", false}}})}}},
      {"parent_tool_use_id", nullptr},
      {"tool_use_result", {{"stdout", head}, {"stderr", ""}, {"interrupted", false}}}};
  const std::string answer_text =
      "It should end with -----END OPENSSH PRIVATE KEY----- and it does not.";
  const Generic answer = {
      {"type", "assistant"},
      {"message",
       {{"role", "assistant"},
        {"content", Generic::array({{{"type", "text"}, {"text", answer_text}}})}}},
      {"parent_tool_use_id", nullptr}};
  pty_core::KeyBlockTracker keys;
  std::uint64_t seq = 0;
  std::vector<AgentEvent> events;
  for (const Generic& record : {result, answer}) {
    std::string line = json::write(record);
    if (auto replaced = keys.filter(line)) line = std::move(*replaced);
    for (auto& e : map_cli_line(pty_core::AgentTool::kClaude, line, seq))
      events.push_back(std::move(e));
  }
  ASSERT_EQ(events.size(), 2u);
  const auto& r = std::get<ToolResult>(events[0]);
  EXPECT_EQ(r.result, "[REDACTED-PRIVATE-KEY]\n[REDACTED-PRIVATE-KEY]\n");
  EXPECT_EQ(std::get<ContentDelta>(events[1]).delta, answer_text);
  EXPECT_FALSE(keys.in_block());

  // A plain stream's block is not closed by a record in between, nor opened by one.
  pty_core::KeyBlockTracker plain;
  EXPECT_EQ(plain.filter(key[0]), std::nullopt);
  EXPECT_TRUE(plain.in_block());
  EXPECT_EQ(plain.filter(R"({"type":"system","subtype":"status"})"), std::nullopt);
  EXPECT_TRUE(plain.in_block());
  EXPECT_EQ(plain.filter(key[1]), std::optional<std::string>("[REDACTED-PRIVATE-KEY]"));
}

TEST(KeyRedaction, TokensInEveryPrefixFormGo) {
  struct Token {
    std::string text;   // as it stands in the file
    std::string secret; // the part that must not leave
  };
  const Token kTokens[] = {
      {"GITHUB_TOKEN=ghp_R8xk2Lq9Vt4Wm7Zp3Nc6Hb1Jd5Fg0Ys2Ae8Uo", "R8xk2Lq9Vt4Wm7Zp3Nc6Hb1Jd5Fg0"},
      {"export ANTHROPIC_API_KEY=sk-ant-api03-Zq8Rt5Yw2Xv7Lm4Np9Kc3Hd6Jf1Gb0Sa",
       "Zq8Rt5Yw2Xv7Lm4Np9"},
      {"aws_access_key_id = AKIAQ7X2M9PL4KV8RZ3N", "AKIAQ7X2M9PL4KV8RZ3N"},
      {"Authorization: Bearer mF9xR2kLq8Vt4Wm7Zp3Nc6Hb", "mF9xR2kLq8Vt4Wm7Zp3Nc6Hb"},
      {"DATABASE_URL=postgres://app:Xk93Lm2Pq8Wr5Tz@db.internal:5432/app", "Xk93Lm2Pq8Wr5Tz"},
  };
  for (const Token& token : kTokens) {
    const Lines file = {"# settings", token.text, "PORT=8080"};
    for (const View& view : views_of(file, ".env")) {
      if (view.name.starts_with("head_2")) continue;
      for (const Stream& stream : streams_of(view.text, "/w/.env")) {
        SCOPED_TRACE(token.text + " " + view.name + " " + stream.name);
        const std::string out = event_texts(stream);
        EXPECT_EQ(leaked_run(token.secret, out), "") << out;
        EXPECT_EQ(leaked_beyond_raw(token.secret, raw_redacted(stream), out), "");
        EXPECT_NE(out.find("PORT=8080"), std::string::npos) << out;
      }
    }
  }
}

TEST(KeyRedaction, AStringWrittenWithEscapesIsRedactedAsWrittenToo) {
  // The raw line's rules see a key whose line feeds are escapes as one block, and a token that
  // an escaped letter follows as a word of its own; the decoded text alone would not.
  const std::string token = "ghp_R8xk2Lq9Vt4Wm7Zp3Nc6Hb1Jd5Fg0Ys2Ae8Uo";
  const std::string line =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"token )" +
      token + R"(\u00e9t\u00e9"}]}})";
  std::uint64_t seq = 0;
  auto events = map_cli_line(pty_core::AgentTool::kClaude, line, seq);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<ContentDelta>(events[0]).delta, "token [REDACTED-GH-TOKEN]\u00e9t\u00e9");

  // A block split over the strings of one record goes from every string it lies in.
  const Lines key = key_lines("id_ed25519");
  Generic list = Generic::array();
  for (const auto& l : key) list.push_back(l);
  const std::string record = json::write(Generic{{"type", "tool_result"}, {"lines", list}});
  auto rewritten = pty_core::redact_strings_as_written(record);
  ASSERT_TRUE(rewritten);
  std::string want = R"({"lines":["[REDACTED-PRIVATE-KEY]")";
  for (std::size_t i = 1; i < key.size(); ++i) want += R"(,"")";
  EXPECT_EQ(*rewritten, want + R"(],"type":"tool_result"})");
}

} // namespace
} // namespace lm::relay
