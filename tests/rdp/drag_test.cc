// Native-drag validation through the dispatcher.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/command_harness.h"
#include "tests/support/test_support.h"

namespace lm::rdp {
namespace {

std::string entry(std::string_view file_id = "f1", std::string_view name = "a.txt",
                  std::string_view extra = "") {
  return fmt::format(R"({{"file_id":{},"name":{}{}}})", json::quote(file_id), json::quote(name),
                     extra);
}

std::string manifest_of(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + entry(fmt::format("f{}", i));
  return out + "]";
}

std::string message(const test::Answer& a) {
  if (a.ok) return "ok";
  auto v = json::parse_strict(a.json);
  if (!v || !v->is_object()) return "plain " + a.json;
  return v->at("message").get<std::string>();
}

TEST(NativeDrag, StartValidatesEveryEntryInOrder) {
  test::CommandHarness h;
  auto start = [&h](std::string_view drag, std::string_view manifest) {
    return message(
        h.call("rdp_viewer_start_native_drag",
               fmt::format(R"({{"dragId":{},"manifest":{}}})", json::quote(drag), manifest)));
  };
  std::string name_512;
  for (int i = 0; i < 256; ++i) name_512 += "\u00e9";
  struct Case {
    std::string_view name;
    std::string drag;
    std::string manifest;
    std::string want;
  };
  const Case kCases[] = {
      {"valid", "d-1",
       "[" +
           entry("f", "r\u00e9sum\u00e9\u00a0e\u0301.pdf",
                 R"(,"size":18446744073709551615,"mime":"text/plain; charset=utf-8")") +
           "]",
       "ok"},
      {"null size and mime", "d", "[" + entry("f", "n", R"(,"size":null,"mime":null)") + "]", "ok"},
      {"empty mime", "d", "[" + entry("f", "n", R"(,"mime":"")") + "]", "ok"},
      {"4096 entries", "d", manifest_of(4096), "ok"},
      {"drag id before empty manifest", "a.b", "[]", "session error: invalid drag_id: len=3"},
      {"empty manifest", "d", "[]",
       "session error: empty drag manifest \u2014 at least one file is required"},
      {"4097 entries before any entry", "d",
       "[" + entry("bad id") + "," + manifest_of(4096).substr(1),
       "session error: drag manifest too large: 4097 files (max 4096)"},
      {"first bad entry wins", "d",
       "[" + entry("f1", "") + "," + entry("f2") + "," + entry("bad id") + "]",
       "session error: invalid file name: len=0"},
      {"file id 256", "d", "[" + entry(std::string(256, 'i')) + "]", "ok"},
      {"file id 257", "d", "[" + entry(std::string(257, 'i')) + "]",
       "session error: invalid file_id: len=257"},
      {"name 512 multibyte", "d", "[" + entry("f", name_512) + "]", "ok"},
      {"name 513", "d", "[" + entry("f", name_512 + "x") + "]",
       "session error: invalid file name: len=513"},
      {"mime 256", "d", "[" + entry("f", "n", R"(,"mime":")" + std::string(256, 'm') + "\"") + "]",
       "session error: invalid mime type: len=256"},
      {"mime comma", "d", "[" + entry("f", "n", R"(,"mime":"a,b")") + "]",
       "session error: mime type contains disallowed characters"},
      {"mime non-ascii", "d", "[" + entry("f", "n", R"(,"mime":"t\u00e9xt")") + "]",
       "session error: mime type contains disallowed characters"},
      {"separator quoted", "d", "[" + entry("f", "a\\b\tc") + "]",
       R"(session error: rejected file name containing path separators: "a\\b\tc")"},
      {"slash", "d", "[" + entry("f", "../x") + "]",
       R"(session error: rejected file name containing path separators: "../x")"},
      {"nul", "d", R"([{"file_id":"f","name":"a\u0000b"}])",
       R"(session error: rejected file name containing path separators: "a\0b")"},
      {"c1 control", "d", "[" + entry("f", "a\u0085b") + "]",
       "session error: file name contains control characters"},
      {"rtl override", "d", "[" + entry("f", "a\u202eb") + "]",
       "session error: file name contains bidi / formatting characters"},
      {"first bad character decides", "d", "[" + entry("f", "\u200ba\tb") + "]",
       "session error: file name contains bidi / formatting characters"},
  };
  test::CapturingSink sink;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(start(c.drag, c.manifest), c.want);
  }
  auto events = sink.events();
  ASSERT_EQ(events.size(), 6u); // accepted calls only
  EXPECT_EQ(events[3].field("message"), "rdp_viewer_start_native_drag: drag_id=d files=4096 (stub "
                                        "\u2014 native drag origination lands in M6.2)");
  EXPECT_EQ(events[3].target, "loamstead_app_lib::rdp::commands");
  EXPECT_EQ(events[3].level, log::Level::kInfo);
}

TEST(NativeDrag, EndChecksTheOutcome) {
  test::CommandHarness h;
  test::CapturingSink sink;
  auto end = [&h](std::string_view drag, std::string_view outcome) {
    return message(
        h.call("rdp_viewer_end_native_drag", fmt::format(R"({{"dragId":{},"outcome":{}}})",
                                                         json::quote(drag), json::quote(outcome))));
  };
  EXPECT_EQ(end("never-started", "dropped"), "ok");
  EXPECT_EQ(end("never-started", "cancelled"), "ok");
  EXPECT_EQ(end("", "dropped"), "session error: invalid drag_id: len=0");
  EXPECT_EQ(end("d", "Dropped"),
            "session error: invalid outcome 'Dropped' \u2014 expected 'dropped' or 'cancelled'");
  EXPECT_EQ(end("d", "dropped "),
            "session error: invalid outcome 'dropped ' \u2014 expected 'dropped' or 'cancelled'");
  auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("message"),
            "rdp_viewer_end_native_drag: drag_id=never-started outcome=dropped (stub)");
}

TEST(NativeDrag, RecordErrorsAreTheShellsPlainText) {
  test::CommandHarness h;
  EXPECT_EQ(
      message(h.call("rdp_viewer_start_native_drag", R"({"dragId":"d","manifest":[5]})")),
      R"(plain "invalid args `manifest` for command `rdp_viewer_start_native_drag`: invalid type: integer `5`, expected struct DraggedFileInfo")");
  EXPECT_EQ(
      message(h.call("rdp_viewer_start_native_drag", R"({"dragId":"d","manifest":{}})")),
      R"(plain "invalid args `manifest` for command `rdp_viewer_start_native_drag`: invalid type: map, expected a sequence")");
}

} // namespace
} // namespace lm::rdp
