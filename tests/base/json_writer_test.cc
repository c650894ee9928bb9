#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/json/writer.h"

namespace lm::json {
namespace {

using namespace std::string_literals;

// The writer must give the bytes the DOM writer gives for the same document: texts written
// before the writer existed are compared and hashed by peers.
TEST(JsonWriter, RecordsMatchTheDomWriterByteForByte) {
  std::string out;
  Writer w(out);
  w.open_object();
  w.field("v", 1u);
  w.field("name", "é \"q\" \\ \x01\x1f\x7f\n\t\b\f\r/"s);
  w.field("neg", std::int64_t{-42});
  w.field("max", std::uint64_t{18446744073709551615ull});
  w.field("min", std::int64_t{-9223372036854775807LL - 1});
  w.field("yes", true);
  w.field("none", nullptr);
  w.field("label", std::optional<std::string>{});
  w.field("label2", std::optional<std::string>{"x"});
  w.optional_field("absent", std::optional<std::uint64_t>{});
  w.optional_field("present", std::optional<std::uint64_t>{3});
  w.field("ratio", 0.1);
  w.field("whole", 5.0);
  w.field("big", 1e300);
  w.field("nan", std::nan(""));
  w.key("bytes").open_array();
  for (std::uint8_t b : {0, 7, 255}) w.value(b);
  w.close_array();
  w.key("empty_list").open_array().close_array();
  w.key("empty_object").open_object().close_object();
  w.key("nested").open_array();
  w.open_object().field("a", 1u).close_object();
  w.open_object()
      .field("b", false)
      .key("c")
      .open_array()
      .value(nullptr)
      .close_array()
      .close_object();
  w.close_array();
  Value doc = Value::object();
  doc["z"] = 1;
  doc["a"] = Value::array({"x", 2.5});
  w.field("doc", doc);
  Generic sorted = Generic::object();
  sorted["b"] = 1;
  sorted["a"] = 2;
  w.field("sorted", sorted);
  w.close_object();

  Value want = Value::object();
  want["v"] = 1u;
  want["name"] = "é \"q\" \\ \x01\x1f\x7f\n\t\b\f\r/"s;
  want["neg"] = -42;
  want["max"] = 18446744073709551615ull;
  want["min"] = -9223372036854775807LL - 1;
  want["yes"] = true;
  want["none"] = nullptr;
  want["label"] = nullptr;
  want["label2"] = "x";
  want["present"] = 3u;
  want["ratio"] = 0.1;
  want["whole"] = 5.0;
  want["big"] = 1e300;
  want["nan"] = std::nan("");
  want["bytes"] = Value::array({0u, 7u, 255u});
  want["empty_list"] = Value::array();
  want["empty_object"] = Value::object();
  Value second = Value::object();
  second["b"] = false;
  second["c"] = Value::array({nullptr});
  want["nested"] = Value::array({Value::object({{"a", 1u}}), second});
  want["doc"] = doc;
  want["sorted"] = Value::object({{"a", 2}, {"b", 1}});
  EXPECT_EQ(out, write(want));
  EXPECT_TRUE(parse_strict(out));
}

TEST(JsonWriter, TopLevelValuesAndAppending) {
  std::string out = "prefix:";
  Writer(out).text("a");
  EXPECT_EQ(out, "prefix:\"a\"");
  std::string list;
  Writer w(list);
  w.open_array()
      .value(1)
      .value("two")
      .value(std::optional<bool>{true})
      .value(std::nullopt)
      .close_array();
  EXPECT_EQ(list, R"([1,"two",true,null])");
  // Text that is already JSON goes in as it is, with the separators around it.
  std::string envelope;
  Writer e(envelope);
  e.open_object().field("ok", true).key("value").raw_json(R"({"b":1,"a":[1.50]})");
  e.key("more").open_array().raw_json("null").raw_json(R"("x")").close_array().close_object();
  EXPECT_EQ(envelope, R"({"ok":true,"value":{"b":1,"a":[1.50]},"more":[null,"x"]})");
}

// Invalid UTF-8 is replaced exactly as the DOM writer replaces it (one U+FFFD per longest invalid
// prefix of a sequence, the byte that broke a sequence read again), checked on hand-picked
// sequences and on random bytes.
TEST(JsonWriter, InvalidUtf8IsReplacedAsTheDomWriterDoes) {
  const std::string kCases[] = {
      "\xff",
      "a\x80z",
      "\xc0\xaf",
      "\xc2",
      "\xc2z",
      "\xe0\x80\x80",
      "\xe0\xa0",
      "\xed\xa0\x80",
      "\xed\x9f\xbf",
      "\xf0\x8f\xbf\xbf",
      "\xf0\x90\x80\x80",
      "\xf4\x8f\xbf\xbf",
      "\xf4\x90\x80\x80",
      "\xf5\x80",
      "\xe2\x82",
      "\xe2\x82\xac",
      "\xf0\x9f\x98",
      "\xf0\x9f\x98\x80\x80",
      "\xc3\xa9\xff\xc3",
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c));
    std::string out;
    Writer(out).text(c);
    EXPECT_EQ(out, write(Value(c)));
    EXPECT_EQ(quote(c), out);
  }
  std::mt19937 rng(11);
  const char kPool[] = {'\x80', '\xbf', '\xc2', '\xdf', '\xe0', '\xed', '\xef',
                        '\xf0', '\xf4', '\xf5', '\xa0', '\x9f', '\x90', '\x8f',
                        'a',    '"',    '\\',   '\x01', '\xff', '\xc0'};
  for (int round = 0; round < 20000; ++round) {
    std::string s(rng() % 9, 'x');
    for (auto& ch : s)
      ch = rng() % 3 == 0 ? static_cast<char>(rng()) : kPool[rng() % sizeof(kPool)];
    std::string out;
    Writer(out).text(s);
    ASSERT_EQ(out, write(Value(s))) << testing::PrintToString(s);
  }
}

} // namespace
} // namespace lm::json
