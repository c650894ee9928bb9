#include <string>

#include <gtest/gtest.h>

#include "loamstead-pty-core/output_record.h"

namespace lm::pty_core {
namespace {

std::string opt(const std::optional<std::string>& v) {
  return v ? "\"" + *v + "\"" : "-";
}

// Compact dump of the picked-up fields.
std::string dump(const OutputRecord& r) {
  std::string flags;
  for (std::string_view f : r.flags) flags += (flags.empty() ? "" : ",") + std::string(f);
  return "kind=" + r.kind + " sid=" + r.session_id + " role=" + opt(r.role) + " id=" + opt(r.id) +
         " ts=" + opt(r.timestamp) + " flags=" + flags;
}

std::optional<OutputRecord> record(std::string_view line) {
  return make_output_record(line, AgentTool::kCodex, "fallback", 7);
}

TEST(OutputRecord, LineEndingsAndBlankLines) {
  struct Case {
    std::string_view name, in;
    std::optional<std::string_view> text;
  };
  const Case kCases[] = {
      {"crlf", "abc\r\n", "abc"},
      {"lf_cr_lf", "abc\n\r\n", "abc"},
      {"outer_spaces_stay", "  x \t", "  x \t"},
      {"leading_newline_stays", "\nx", "\nx"},
      {"spaces_and_tabs", " \t ", std::nullopt},
      {"crlf_only", "\r\n", std::nullopt},
      {"ideographic_space_only", "\u3000\r", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = record(c.in);
    ASSERT_EQ(r.has_value(), c.text.has_value());
    if (!r) continue;
    EXPECT_EQ(r->text, *c.text);
    EXPECT_EQ(r->seq, 7u);
    EXPECT_EQ(r->tool, AgentTool::kCodex);
  }
}

TEST(OutputRecord, FieldsFromTheKeyLists) {
  struct Case {
    std::string_view name, in, want;
  };
  const Case kCases[] = {
      {"plain_text", "hello", "kind=text sid=fallback role=- id=- ts=- flags="},
      {"empty_session_passed_over", R"({"session_id":"","sid":"s1"})",
       "kind=event sid=s1 role=- id=- ts=- flags="},
      {"numeric_type_passed_over", R"({"type":5,"kind":"k"})",
       "kind=k sid=fallback role=- id=- ts=- flags="},
      {"empty_object", "{}", "kind=event sid=fallback role=- id=- ts=- flags="},
      {"array", R"(["a",1])", "kind=text sid=fallback role=- id=- ts=- flags="},
      {"string", R"("a")", "kind=text sid=fallback role=- id=- ts=- flags="},
      {"object_then_word", R"({"type":"x"} more)",
       "kind=text sid=fallback role=- id=- ts=- flags="},
      {"white_space_around_object", " \t{\"type\":\"x\"}\t ",
       "kind=x sid=fallback role=- id=- ts=- flags="},
      {"message_role_wins_even_empty", R"({"message":{"role":""},"role":"assistant"})",
       "kind=event sid=fallback role=\"\" id=- ts=- flags="},
      {"empty_top_role_is_none", R"({"role":""})",
       "kind=event sid=fallback role=- id=- ts=- flags="},
      {"numeric_ts_then_time", R"({"ts":12,"time":"t1","uuid":"u","id":"i"})",
       "kind=event sid=fallback role=- id=\"u\" ts=\"t1\" flags="},
      {"key_order",
       R"({"event_id":"e","message_id":"m","eventId":"x","record_type":"r","event":"v"})",
       "kind=r sid=fallback role=- id=\"m\" ts=- flags="},
      {"repeated_key_last_wins", R"({"type":"a","type":"b"})",
       "kind=b sid=fallback role=- id=- ts=- flags="},
      {"redacted_fields_come_from_the_line",
       R"({"type":"assistant","sessionId":"s","text":"password=abc"})",
       "kind=assistant sid=s role=- id=- ts=- flags=ENV-SECRET"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = record(c.in);
    ASSERT_TRUE(r);
    EXPECT_EQ(dump(*r), c.want);
  }
  // The redaction swallowed the closing quote and brace: the text is no longer JSON, while the
  // fields still come from the valid line.
  EXPECT_EQ(record(R"({"type":"assistant","sessionId":"s","text":"password=abc"})")->text,
            R"({"type":"assistant","sessionId":"s","text":"password=[REDACTED-ENV])");
}

TEST(OutputRecord, DeepNestingIsText) {
  std::string deep = std::string(128, '[') + std::string(128, ']');
  std::string object = "{\"a\":" + deep + "}";
  EXPECT_EQ(record(object)->kind, "text");
  std::string ok = "{\"type\":\"x\",\"a\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(record(ok)->kind, "x");
}

TEST(OutputRecord, CapAtOneMebibyte) {
  const std::size_t cap = kMaxRecordTextBytes;
  auto exact = record(std::string(cap, 'a'));
  EXPECT_EQ(exact->text.size(), cap);
  EXPECT_FALSE(exact->truncated);
  EXPECT_TRUE(exact->flags.empty());

  auto over = record(std::string(cap + 1, 'a'));
  EXPECT_EQ(over->text.size(), cap);
  EXPECT_EQ(over->full_len, cap + 1);
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(dump(*over), "kind=text sid=fallback role=- id=- ts=- flags=TRUNCATED");

  // A two-byte character across the cap is left out whole.
  auto straddle = record(std::string(cap - 1, 'a') + "\u00e9" + "b");
  EXPECT_EQ(straddle->text.size(), cap - 1);
  EXPECT_TRUE(straddle->truncated);

  // Redaction runs before the cap, and its kinds come first.
  auto both = record("password=x " + std::string(cap, 'a'));
  EXPECT_EQ(both->full_len, std::string("password=[REDACTED-ENV] ").size() + cap);
  EXPECT_EQ(dump(*both), "kind=text sid=fallback role=- id=- ts=- flags=ENV-SECRET,TRUNCATED");
}

} // namespace
} // namespace lm::pty_core
