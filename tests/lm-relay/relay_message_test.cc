#include <string>
#include <type_traits>
#include <variant>

#include <gtest/gtest.h>

#include "lm-relay/relay_message.h"

namespace lm::relay {
namespace {

std::string opt(const std::optional<std::string>& v) {
  return v ? "\"" + *v + "\"" : "-";
}

// One line per message kind; a job lists every field.
std::string dump(const RelayMessage& m) {
  if (auto* s = std::get_if<RelaySubscribed>(&m)) return "subscribed " + s->device_id;
  if (auto* c = std::get_if<RelayCancel>(&m)) return "cancel " + c->job_id;
  if (std::holds_alternative<RelayIgnored>(m)) return "ignored";
  if (std::holds_alternative<RelayUnknown>(m)) return "unknown";
  const AgentJob& j = std::get<RelayJob>(m).job;
  std::string out = "job " + j.job_id + " org=" + j.org_id + " user=" + j.user_id +
                    " dev=" + j.device_id + " tool=" + j.tool + " conv=" + j.conversation_id +
                    " prompt=\"" + j.prompt + "\" system=" + opt(j.system) +
                    " turns=" + (j.max_turns ? std::to_string(*j.max_turns) : "-");
  if (j.context) {
    out += " ctx[cwd=" + opt(j.context->cwd);
    for (const auto& msg : j.context->messages) out += " " + msg.role + ":" + msg.content;
    out += "]";
  }
  return out;
}

std::string job(std::string_view extra) {
  return R"({"v":1,"type":"agent_job","jobId":"j1","prompt":"hi")" + std::string(extra) + "}";
}

TEST(RelayMessage, Parse) {
  struct Case {
    std::string_view name;
    std::string in;
    std::string want;
  };
  const std::string kBare = "job j1 org= user= dev= tool= conv= prompt=\"hi\" system=- turns=-";
  const Case kCases[] = {
      {"subscribed", R"({"v":1,"type":"subscribed","deviceId":"d1"})", "subscribed d1"},
      {"subscribed_empty_device", R"({"v":1,"type":"subscribed","deviceId":""})", "unknown"},
      {"subscribed_no_device", R"({"v":1,"type":"subscribed"})", "unknown"},
      {"cancel", R"({"v":1,"type":"agent_cancel","jobId":"j9"})", "cancel j9"},
      {"cancel_without_job", R"({"v":1,"type":"agent_cancel"})", "unknown"},
      {"cancel_numeric_job", R"({"v":1,"type":"agent_cancel","jobId":9})", "unknown"},
      {"v_float", R"({"v":1.0,"type":"subscribed","deviceId":"d"})", "unknown"},
      {"v_string", R"({"v":"1","type":"subscribed","deviceId":"d"})", "unknown"},
      {"v_2", R"({"v":2,"type":"subscribed","deviceId":"d"})", "unknown"},
      {"v_absent", R"({"type":"subscribed","deviceId":"d"})", "unknown"},
      {"array", R"([1,2])", "unknown"},
      {"string", R"("agent_job")", "unknown"},
      {"not_json", "agent_job", "unknown"},
      {"trailing_garbage", R"({"v":1,"type":"no_device"} x)", "unknown"},
      {"surrounding_white_space", " \n{\"v\":1,\"type\":\"no_device\"}\t", "ignored"},
      {"type_case", R"({"v":1,"type":"Agent_Job","jobId":"j","prompt":""})", "unknown"},
      {"type_absent", R"({"v":1})", "unknown"},
      {"type_number", R"({"v":1,"type":3})", "unknown"},
      {"ignored_kinds_look_at_nothing", R"({"v":1,"type":"agent_event","event":null})", "ignored"},
      {"no_device", R"({"v":1,"type":"no_device"})", "ignored"},
      {"job_accepted", R"({"v":1,"type":"job_accepted"})", "ignored"},
      {"agent_error", R"({"v":1,"type":"agent_error"})", "ignored"},
      {"agent_done", R"({"v":1,"type":"agent_done"})", "ignored"},
      {"job_minimal", job(""), kBare},
      {"job_empty_prompt", R"({"v":1,"type":"agent_job","jobId":"j1","prompt":""})",
       "job j1 org= user= dev= tool= conv= prompt=\"\" system=- turns=-"},
      {"job_no_prompt", R"({"v":1,"type":"agent_job","jobId":"j1"})", "unknown"},
      {"job_null_prompt", R"({"v":1,"type":"agent_job","jobId":"j1","prompt":null})", "unknown"},
      {"job_empty_id", R"({"v":1,"type":"agent_job","jobId":"","prompt":"hi"})", "unknown"},
      {"job_null_org", job(R"(,"orgId":null)"), "unknown"},
      {"job_all_texts",
       job(R"(,"orgId":"o","userId":"u","deviceId":"d","tool":"claude","conversationId":"c","system":"s")"),
       "job j1 org=o user=u dev=d tool=claude conv=c prompt=\"hi\" system=\"s\" turns=-"},
      {"job_null_system", job(R"(,"system":null)"), kBare},
      {"job_max_turns_0", job(R"(,"maxTurns":0)"),
       "job j1 org= user= dev= tool= conv= prompt=\"hi\" system=- turns=0"},
      {"job_max_turns_max", job(R"(,"maxTurns":18446744073709551615)"),
       "job j1 org= user= dev= tool= conv= prompt=\"hi\" system=- turns=18446744073709551615"},
      {"job_max_turns_null", job(R"(,"maxTurns":null)"), kBare},
      {"job_max_turns_negative", job(R"(,"maxTurns":-1)"), "unknown"},
      {"job_max_turns_fraction", job(R"(,"maxTurns":2.5)"), "unknown"},
      {"job_max_turns_exponent", job(R"(,"maxTurns":1e2)"), "unknown"},
      {"job_max_turns_too_big", job(R"(,"maxTurns":18446744073709551616)"), "unknown"},
      {"job_max_turns_string", job(R"(,"maxTurns":"5")"), "unknown"},
      {"job_unknown_keys_skipped", job(R"(,"extra":{"deep":[1,2]},"x":null)"), kBare},
      {"job_context_messages_null", job(R"(,"context":{"messages":null})"), "unknown"},
      {"job_context_cwd_null", job(R"(,"context":{"cwd":null})"), kBare + " ctx[cwd=-]"},
      {"job_context_null", job(R"(,"context":null)"), kBare},
      {"job_context_string", job(R"(,"context":"x")"), "unknown"},
      {"job_context_object",
       job(R"(,"context":{"cwd":"/w","messages":[{"role":"user","content":"a"},{}]})"),
       kBare + " ctx[cwd=\"/w\" user:a :]"},
      {"job_context_arrays", job(R"(,"context":[[["user","a"],["assistant"]],"/w"])"),
       kBare + " ctx[cwd=\"/w\" user:a assistant:]"},
      {"job_context_array_too_long", job(R"(,"context":[[],null,1])"), "unknown"},
      {"job_message_null_role", job(R"(,"context":{"messages":[{"role":null}]})"), "unknown"},
      {"job_message_number", job(R"(,"context":{"messages":[5]})"), "unknown"},
      {"repeated_key_last_wins", R"({"v":1,"type":"agent_cancel","jobId":"a","jobId":"b"})",
       "cancel b"},
      {"repeated_type_last_wins", R"({"v":1,"type":"agent_cancel","type":"no_device"})", "ignored"},
      // The whole text is one value: a NUL does not end it, no byte-order mark before it.
      {"cancel_then_nul_and_junk",
       std::string(R"({"v":1,"type":"agent_cancel","jobId":"j9"})") + '\0' + "junk", "unknown"},
      {"cancel_then_nul", std::string(R"({"v":1,"type":"agent_cancel","jobId":"j9"})") + '\0',
       "unknown"},
      {"cancel_after_bom",
       "\xEF\xBB\xBF"
       R"({"v":1,"type":"agent_cancel","jobId":"j9"})",
       "unknown"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump(parse_relay_message(c.in)), c.want);
  }
}

TEST(RelayMessage, SizeLimitAndNesting) {
  std::string head = R"({"v":1,"type":"agent_job","jobId":"j","prompt":")";
  std::string tail = R"("})";
  std::string exact =
      head + std::string(kMaxRelayMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), kMaxRelayMessageBytes);
  EXPECT_TRUE(std::holds_alternative<RelayJob>(parse_relay_message(exact)));
  std::string over =
      head + std::string(kMaxRelayMessageBytes + 1 - head.size() - tail.size(), 'a') + tail;
  EXPECT_TRUE(std::holds_alternative<RelayUnknown>(parse_relay_message(over)));

  auto nested = [](std::size_t depth) {
    return R"({"v":1,"type":"no_device","x":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(std::holds_alternative<RelayIgnored>(parse_relay_message(nested(127))));
  EXPECT_TRUE(std::holds_alternative<RelayUnknown>(parse_relay_message(nested(128))));
}

TEST(RelayMessage, RecordReaderErrors) {
  struct Case {
    std::string_view in, error;
  };
  const Case kCases[] = {
      {"[]", "invalid length 0, expected struct AgentJob with 10 elements"},
      {R"(["j",1])", "invalid type: integer `1`, expected a string"},
      {R"([1,2,3,4,5,6,7,8,9,10,11])",
       "invalid length 11, expected struct AgentJob with 10 elements"},
      {R"({"prompt":"x"})", "missing field `jobId`"},
      {"true", "invalid type: boolean `true`, expected struct AgentJob"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = read_agent_job(*json::parse_relaxed(c.in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
  }
  auto by_position =
      read_agent_job(*json::parse_relaxed(R"(["j","o","u","d","codex","c","p",null,null,3])"));
  ASSERT_TRUE(by_position);
  EXPECT_EQ(by_position->tool, "codex");
  EXPECT_EQ(by_position->max_turns, 3u);
  EXPECT_FALSE(read_agent_job_context(*json::parse_relaxed("5")));
  EXPECT_FALSE(read_agent_job_message(*json::parse_relaxed(R"(["a","b","c"])")));
}

TEST(RelayMessage, Encoders) {
  struct Case {
    std::string_view name;
    std::string got, want;
  };
  json::Generic input = json::Generic::parse(R"({"z":1,"a":{"y":"é","b":null}})");
  const Case kCases[] = {
      {"accepted", encode_job_accepted("j1", 1700000000123),
       R"({"jobId":"j1","ts":1700000000123,"type":"job_accepted","v":1})"},
      {"accepted_before_epoch", encode_job_accepted("j1", -5),
       R"({"jobId":"j1","ts":0,"type":"job_accepted","v":1})"},
      {"start", encode_agent_event("j", MessageStart{}),
       R"({"event":{"kind":"message_start"},"jobId":"j","type":"agent_event","v":1})"},
      {"delta_escapes", encode_agent_event("j", ContentDelta{"a\"b\\c\n\t\x01\x1f/é€"}),
       "{\"event\":{\"delta\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f/"
       "é€\",\"kind\":\"content_delta\"},\"jobId\":\"j\",\"type\":\"agent_event\",\"v\":1}"},
      {"tool_use_no_input", encode_agent_event("j", ToolUse{"t1", "Bash", std::nullopt}),
       R"({"event":{"kind":"tool_use","toolId":"t1","toolName":"Bash"},"jobId":"j","type":"agent_event","v":1})"},
      {"tool_use_null_input",
       encode_agent_event("j", ToolUse{"t1", "Bash", json::Generic(nullptr)}),
       R"({"event":{"input":null,"kind":"tool_use","toolId":"t1","toolName":"Bash"},"jobId":"j","type":"agent_event","v":1})"},
      {"tool_use_sorted_input", encode_agent_event("j", ToolUse{"", "x", input}),
       R"({"event":{"input":{"a":{"b":null,"y":"é"},"z":1},"kind":"tool_use","toolId":"","toolName":"x"},"jobId":"j","type":"agent_event","v":1})"},
      {"tool_result", encode_agent_event("j", ToolResult{"t1", "ok"}),
       R"({"event":{"kind":"tool_result","result":"ok","toolId":"t1"},"jobId":"j","type":"agent_event","v":1})"},
      {"done_event", encode_agent_event("j", MessageDone{}),
       R"({"event":{"kind":"message_done"},"jobId":"j","type":"agent_event","v":1})"},
      {"done_bare", encode_agent_done("j", std::nullopt, {}),
       R"({"jobId":"j","type":"agent_done","v":1})"},
      {"done_summary_output_only", encode_agent_done("j", "Hi", {std::nullopt, 7}),
       R"({"jobId":"j","summary":"Hi","type":"agent_done","usage":{"outputTokens":7},"v":1})"},
      {"done_both_counts", encode_agent_done("j", std::nullopt, {1, 2}),
       R"({"jobId":"j","type":"agent_done","usage":{"inputTokens":1,"outputTokens":2},"v":1})"},
      {"error", encode_agent_error("j", "BUSY", "the device is already running a job"),
       R"({"code":"BUSY","jobId":"j","message":"the device is already running a job","type":"agent_error","v":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

} // namespace
} // namespace lm::relay

namespace lm::relay {
namespace {

// The event as a tree built member by member, the reference the encoder's bytes are held to.
json::Generic reference_event_tree(const AgentEvent& event) {
  json::Generic e = json::Generic::object();
  std::visit(
      [&](const auto& ev) {
        using T = std::decay_t<decltype(ev)>;
        if constexpr (std::is_same_v<T, MessageStart>) {
          e["kind"] = "message_start";
        } else if constexpr (std::is_same_v<T, ContentDelta>) {
          e["kind"] = "content_delta";
          e["delta"] = ev.delta;
        } else if constexpr (std::is_same_v<T, ToolUse>) {
          e["kind"] = "tool_use";
          e["toolId"] = ev.tool_id;
          e["toolName"] = ev.tool_name;
          if (ev.input) e["input"] = *ev.input;
        } else if constexpr (std::is_same_v<T, ToolResult>) {
          e["kind"] = "tool_result";
          e["toolId"] = ev.tool_id;
          e["result"] = ev.result;
        } else {
          static_assert(std::is_same_v<T, MessageDone>);
          e["kind"] = "message_done";
        }
      },
      event);
  return e;
}

// The direct encoder against the JSON writer over the tree, for every ASCII byte, non-ASCII
// text, and text that is not UTF-8 (which the writer's replacement rules handle).
TEST(EncodeAgentEventDirect, SameBytesAsTheWriterForEveryKindOfText) {
  std::vector<std::string> texts = {"",         "plain", "caf\u00e9 \U0001F600",
                                    "\xff\xfe", "a\xc3", "\xed\xa0\x80"};
  for (int c = 0; c < 0x80; ++c) texts.push_back(std::string("x") + static_cast<char>(c) + "y");
  // Longer texts, read sixteen bytes at a time: a byte to escape, a character beyond ASCII or a
  // byte of invalid UTF-8 at every place of the first blocks and the overlapping last one.
  const std::vector<std::string> odd_bytes = {
      "\"",   "\\",   "\n",       std::string(1, '\0'), "\x1f",        "\x7f",
      "\xff", "\xc3", "\xc3\xa9", "\xe2\x82\xac",       "\xed\xa0\x80"};
  for (const std::string& odd : odd_bytes) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string t(40, 'a');
      t.insert(at, odd);
      texts.push_back(std::move(t));
    }
  }
  texts.push_back(std::string(16, 'b'));
  texts.push_back(std::string(33, 'c'));
  for (const std::string& t : texts) {
    std::vector<AgentEvent> events = {ContentDelta{t},
                                      ToolResult{t, t},
                                      ToolUse{t, t, json::Generic{{"k", t}}},
                                      ToolUse{"id", "n", std::nullopt},
                                      MessageStart{},
                                      MessageDone{}};
    for (const AgentEvent& e : events) {
      json::Generic m = json::Generic::object();
      m["v"] = 1;
      m["type"] = "agent_event";
      m["jobId"] = t;
      m["event"] = reference_event_tree(e);
      EXPECT_EQ(encode_agent_event(t, e), json::write(m)) << "text of " << t.size() << " bytes";
    }
  }
}

} // namespace
} // namespace lm::relay
