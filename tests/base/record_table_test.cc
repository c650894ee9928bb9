// Records read through a table: the generic loop gives what a reader written field by field on
// RecordFields gives, for every form and every fault.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json/record_table.h"

namespace lm::json {
namespace {

// Initial values that are not the type's zero, so "keeps its initial value" shows.
struct Sample {
  std::uint64_t offset = 0;
  std::optional<std::string> label;
  bool flag = true;
  std::uint32_t count = 7;
};

constexpr RecordTable kSample{
    "struct Sample",
    required("offset", &Sample::offset, read_u64),
    optional("label", &Sample::label, read_text),
    defaulted("flag", &Sample::flag, read_bool),
    defaulted("count", &Sample::count, read_u32),
};

// The same record read field by field, as readers were written before the tables.
Result<Sample> read_by_hand(const Value& v) {
  static constexpr std::string_view kFields[] = {"offset", "label", "flag", "count"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(v, "struct Sample", kFields));
  Sample out;
  LM_TRY_ASSIGN(out.offset, f.required(field(kFields, "offset"), read_u64));
  LM_TRY_ASSIGN(out.label, f.optional(field(kFields, "label"), read_text));
  LM_TRY_ASSIGN(out.flag, f.defaulted(field(kFields, "flag"), read_bool, true));
  LM_TRY_ASSIGN(out.count, f.defaulted(field(kFields, "count"), read_u32, std::uint32_t{7}));
  return out;
}

std::string dump(const Result<Sample>& r) {
  if (!r) return "error: " + r.error().message;
  return std::to_string(r->offset) + "|" + (r->label ? *r->label : "<none>") + "|" +
         (r->flag ? "T" : "F") + "|" + std::to_string(r->count);
}

TEST(RecordTable, ReadsAsTheFieldByFieldReaderDoes) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"all_fields", R"({"offset":1,"label":"a","flag":false,"count":3})", "1|a|F|3"},
      {"members_in_any_order", R"({"count":3,"flag":false,"label":"a","offset":1})", "1|a|F|3"},
      {"absent_keep_initial_values", R"({"offset":1})", "1|<none>|T|7"},
      {"optional_null_is_none", R"({"offset":1,"label":null})", "1|<none>|T|7"},
      {"defaulted_null_goes_to_the_reader", R"({"offset":1,"count":null})",
       "error: invalid type: null, expected u32"},
      {"missing_required", R"({"label":"a"})", "error: missing field `offset`"},
      {"first_fault_in_table_order", R"({"count":"x","flag":"y","offset":"z"})",
       "error: invalid type: string \"z\", expected u64"},
      {"later_fault_after_good_fields", R"({"offset":1,"flag":"y","count":"x"})",
       "error: invalid type: string \"y\", expected a boolean"},
      {"unknown_members_skipped", R"({"x":[1],"offset":2})", "2|<none>|T|7"},
      {"duplicate", R"({"offset":1,"label":"a","label":"b"})", "error: duplicate field `label`"},
      {"array", R"([4,"b",false,9])", "4|b|F|9"},
      {"array_short", R"([4])", "4|<none>|T|7"},
      {"array_empty", "[]", "error: missing field `offset`"},
      {"array_long", "[4,null,true,1,0]",
       "error: invalid length 5, expected struct Sample with 4 elements"},
      {"not_a_record", "true", "error: invalid type: boolean `true`, expected struct Sample"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(dump(kSample.read(*v)), c.want);
    EXPECT_EQ(dump(kSample.read(*v)), dump(read_by_hand(*v)));
  }
}

TEST(RecordTable, ReadsARecordLocatedAgainstItsNames) {
  // The array form follows the rows' order, as another locator (the remote-desktop records')
  // finds the fields by names().
  auto v = parse_strict(R"([5,"c"])");
  ASSERT_TRUE(v);
  auto located = RecordFields::locate(*v, kSample.expecting(), kSample.names());
  ASSERT_TRUE(located);
  EXPECT_EQ(dump(kSample.read_fields(*located)), "5|c|T|7");
}

// A record whose new copies start at version 2 while one read without `version` is version 1.
struct Versioned {
  std::uint32_t version = 2;
  std::uint64_t size = 0;
};

constexpr RecordTable kVersioned{
    "struct Versioned",
    defaulted("version", &Versioned::version, read_u32, 1),
    required("size", &Versioned::size, read_u64),
};

Result<Versioned> read_versioned_by_hand(const Value& v) {
  static constexpr std::string_view kFields[] = {"version", "size"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(v, "struct Versioned", kFields));
  Versioned out;
  LM_TRY_ASSIGN(out.version, f.defaulted(field(kFields, "version"), read_u32, std::uint32_t{1}));
  LM_TRY_ASSIGN(out.size, f.required(field(kFields, "size"), read_u64));
  return out;
}

std::string dump(const Result<Versioned>& r) {
  if (!r) return "error: " + r.error().message;
  return std::to_string(r->version) + "|" + std::to_string(r->size);
}

TEST(RecordTable, DefaultedRowWithItsOwnFallback) {
  EXPECT_EQ(Versioned{}.version, 2u);
  // What the table reads from `text`, checked against the reader written field by field.
  auto read = [](std::string_view text) -> std::string {
    auto v = parse_strict(text);
    if (!v) return "bad test text: " + v.error().message;
    std::string got = dump(kVersioned.read(*v));
    EXPECT_EQ(got, dump(read_versioned_by_hand(*v))) << text;
    return got;
  };
  EXPECT_EQ(read(R"({"size":5})"), "1|5");             // absent: the row's fallback
  EXPECT_EQ(read(R"({"version":3,"size":5})"), "3|5"); // present: read
  EXPECT_EQ(read(R"({"size":5,"version":2})"), "2|5"); // present as the initial value
  EXPECT_EQ(read(R"({"version":null,"size":5})"), "error: invalid type: null, expected u32");
  EXPECT_EQ(read("[4,5]"), "4|5");
  EXPECT_EQ(read("[]"), "error: missing field `size`");
}

} // namespace
} // namespace lm::json
