#include <span>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/string_scan.h"

namespace lm::json {
namespace {

struct Pair {
  std::uint64_t offset = 0;
  std::optional<std::string> label;
  bool flag = false;
};

Result<Pair> read_pair(const Value& v) {
  static constexpr std::string_view kFields[] = {"offset", "label", "flag"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(v, "struct Pair", kFields));
  Pair out;
  LM_TRY_ASSIGN(out.offset, f.required(field(kFields, "offset"), read_u64));
  LM_TRY_ASSIGN(out.label, f.optional(field(kFields, "label"), read_text));
  LM_TRY_ASSIGN(out.flag, f.defaulted(field(kFields, "flag"), read_bool, false));
  return out;
}

std::string dump(const Result<Pair>& r) {
  if (!r) return "error: " + r.error().message;
  return std::to_string(r->offset) + "|" + (r->label ? *r->label : "<none>") + "|" +
         (r->flag ? "T" : "F");
}

TEST(JsonScalarReaders, RefuseEverythingButTheirExactForm) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view u32;
    std::string_view text_reader;
    std::string_view boolean;
  };
  const Case kCases[] = {
      {"zero", "0", "0", "invalid type: integer `0`, expected a string",
       "invalid type: integer `0`, expected a boolean"},
      {"max_u32", "4294967295", "4294967295", "", ""},
      {"over_u32", "4294967296", "invalid value: integer `4294967296`, expected u32", "", ""},
      {"negative", "-1", "invalid value: integer `-1`, expected u32", "", ""},
      {"fraction", "5.0", "invalid type: floating point `5.0`, expected u32", "", ""},
      {"exponent", "1e3", "invalid type: floating point `1000.0`, expected u32", "", ""},
      {"string_number", "\"5\"", "invalid type: string \"5\", expected u32", "5",
       "invalid type: string \"5\", expected a boolean"},
      {"string_true", "\"true\"", "", "true", "invalid type: string \"true\", expected a boolean"},
      {"true", "true", "invalid type: boolean `true`, expected u32",
       "invalid type: boolean `true`, expected a string", "true"},
      {"null", "null", "invalid type: null, expected u32", "invalid type: null, expected a string",
       "invalid type: null, expected a boolean"},
      {"object", "{}", "invalid type: map, expected u32", "", ""},
      {"array", "[]", "invalid type: sequence, expected u32", "", ""},
      {"empty_string", "\"\"", "", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << v.error().message;
    auto show = [](auto r) -> std::string {
      if (!r) return r.error().message;
      if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>) {
        return *r ? "true" : "false";
      } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
        return *r;
      } else {
        return std::to_string(*r);
      }
    };
    // A relaxed document is read to the same values, or refused in the same words.
    auto g = parse_relaxed(c.text);
    ASSERT_TRUE(g) << g.error().message;
    if (!c.u32.empty()) {
      EXPECT_EQ(show(read_u32(*v)), c.u32);
      EXPECT_EQ(show(read_u32(*g)), c.u32);
    }
    if (!c.text_reader.empty()) {
      EXPECT_EQ(show(read_text(*v)), c.text_reader);
      EXPECT_EQ(show(read_text(*g)), c.text_reader);
    }
    if (!c.boolean.empty()) {
      EXPECT_EQ(show(read_bool(*v)), c.boolean);
      EXPECT_EQ(show(read_bool(*g)), c.boolean);
    }
  }
  EXPECT_EQ(*read_text(*parse_strict("\"\"")), "");
  EXPECT_EQ(*read_u64(*parse_strict("18446744073709551615")), 18446744073709551615ull);
  EXPECT_EQ(*read_u64(*parse_relaxed("18446744073709551615")), 18446744073709551615ull);
  // `-0` is a signed integer: a strict document refuses it, a relaxed one reads its value.
  EXPECT_EQ(read_u64(*parse_strict("-0")).error().message,
            "invalid value: integer `0`, expected u64");
  EXPECT_EQ(*read_u64(*parse_relaxed("-0")), 0u);
  EXPECT_EQ(*read_u32(*parse_relaxed("-0")), 0u);
  EXPECT_EQ(read_u64(*parse_relaxed("-1")).error().message,
            "invalid value: integer `-1`, expected u64");
}

TEST(JsonRecords, ObjectAndArrayFormsWithTheirRefusals) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  const Case kCases[] = {
      {"object", R"({"offset":7,"label":"a","flag":true})", "7|a|T"},
      {"any_order", R"({"flag":true,"offset":7})", "7|<none>|T"},
      {"unknown_skipped", R"({"offset":1,"extra":{"deep":[1,2]},"other":null})", "1|<none>|F"},
      {"null_optional", R"({"offset":1,"label":null})", "1|<none>|F"},
      {"duplicate", R"({"offset":1,"offset":2})", "error: duplicate field `offset`"},
      {"duplicate_unknown_ok", R"({"offset":1,"x":1,"x":2})", "1|<none>|F"},
      {"missing_required", R"({"label":"a"})", "error: missing field `offset`"},
      {"wrong_type", R"({"offset":"1"})", "error: invalid type: string \"1\", expected u64"},
      {"case_sensitive", R"({"Offset":1})", "error: missing field `offset`"},
      {"array", R"([9,"b",true])", "9|b|T"},
      {"array_short", R"([9])", "9|<none>|F"},
      {"array_null_optional", R"([9,null])", "9|<none>|F"},
      {"array_empty", R"([])", "error: missing field `offset`"},
      {"array_long", R"([9,"b",true,1])",
       "error: invalid length 4, expected struct Pair with 3 elements"},
      {"array_wrong_type", R"([true])", "error: invalid type: boolean `true`, expected u64"},
      {"not_a_record", R"("x")", "error: invalid type: string \"x\", expected struct Pair"},
      {"null", R"(null)", "error: invalid type: null, expected struct Pair"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = parse_strict(c.text);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(dump(read_pair(*v)), c.want);
  }
}

// The same record with a field added before the others: read by name, an object gives the same
// values and errors as before; the array form follows the new declaration order.
Result<Pair> read_pair_grown(const Value& v) {
  static constexpr std::string_view kFields[] = {"added", "offset", "label", "flag"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(v, "struct Pair", kFields));
  Pair out;
  LM_TRY_ASSIGN(out.offset, f.required(field(kFields, "offset"), read_u64));
  LM_TRY_ASSIGN(out.label, f.optional(field(kFields, "label"), read_text));
  LM_TRY_ASSIGN(out.flag, f.defaulted(field(kFields, "flag"), read_bool, false));
  return out;
}

TEST(JsonRecords, FieldsAreFoundByNameSoAnAddedFieldMovesNoOther) {
  for (std::string_view text :
       {R"({"offset":7,"label":"a","flag":true})", R"({"flag":true,"offset":7})",
        R"({"label":"a"})", R"({"offset":1,"offset":2})", R"({"offset":"1"})"}) {
    SCOPED_TRACE(text);
    auto v = parse_strict(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(dump(read_pair_grown(*v)), dump(read_pair(*v)));
  }
  EXPECT_EQ(dump(read_pair_grown(*parse_strict(R"({"added":1,"offset":7,"added":2})"))),
            "error: duplicate field `added`");
  EXPECT_EQ(dump(read_pair_grown(*parse_strict(R"([null,9,"b",true])"))), "9|b|T");
  EXPECT_EQ(dump(read_pair_grown(*parse_strict(R"([9,"b"])"))),
            "error: invalid type: string \"b\", expected u64");

  // A field of another record's table is not looked up under a borrowed position.
  static constexpr std::string_view kOther[] = {"flag", "other"};
  auto doc = parse_strict(R"({"flag":true,"other":1})");
  ASSERT_TRUE(doc);
  auto f =
      RecordFields::locate(*doc, "struct Pair", std::span<const std::string_view>(kOther).first(1));
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->required(field(kOther, "flag"), read_bool).value());
  auto stray = f->required(field(kOther, "other"), read_u64);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error().code, ErrorCode::kInternal);
  EXPECT_EQ(stray.error().message, "field `other` is not in the record's table");
  EXPECT_EQ(f->get(field(kOther, "other")), nullptr);
}

TEST(JsonRecords, ListOfRecordsStopsAtTheFirstBadElement) {
  auto v = parse_strict(R"([{"offset":1},[2],{"offset":"x"}])");
  ASSERT_TRUE(v);
  auto r = read_list(*v, read_pair);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected u64");
  auto ok = read_list(*parse_strict(R"([{"offset":1},[2]])"), read_pair);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_FALSE(read_list(*parse_strict("{}"), read_pair));
}

TEST(JsonParse, StrictKeepsDuplicatesRelaxedKeepsTheLast) {
  auto strict = parse_strict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(strict);
  EXPECT_EQ(strict->size(), 3u);
  EXPECT_EQ(write(*strict), R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ((*strict)["a"], 1);
  auto relaxed = parse_relaxed(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(relaxed);
  EXPECT_EQ(write(*relaxed), R"({"a":3,"b":2})");
  EXPECT_EQ(write(to_generic(*strict)), R"({"a":3,"b":2})");
}

TEST(JsonParse, NestingOf128LevelsIsRefused) {
  auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_strict(nest(127)));
  EXPECT_TRUE(parse_relaxed(nest(127)));
  auto deep = parse_strict(nest(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  EXPECT_FALSE(parse_relaxed(nest(128)));
  EXPECT_FALSE(parse_relaxed(std::string(100000, '[')));
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"k\":";
  objects += "1" + std::string(128, '}');
  EXPECT_FALSE(parse_strict(objects));
}

TEST(JsonParse, MalformedTextIsAnErrorValue) {
  for (std::string_view bad :
       {"", "{", "{\"a\":}", "[1,]", "tru", "\"\\x\"", "1 2", "{\"a\":1}x", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    auto r = parse_strict(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::kInvalidArgument);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_FALSE(parse_relaxed(bad));
  }
}

// Exactly one JSON value means the whole text: a NUL byte does not end it early and nothing but
// white space may stand before the value (a byte-order mark included).
TEST(JsonParse, TheWholeTextIsReadInBothModes) {
  using namespace std::string_literals;
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view want; // "ok" or the start of the error message
  };
  const Case kCases[] = {
      {"nul then junk", "{\"success\":true}\0<html>garbage"s,
       "syntax error at line 1, column 17: NUL byte"},
      {"nul at the end", "{\"a\":1}\0"s, "syntax error at line 1, column 8: NUL byte"},
      {"nul alone", "\0"s, "syntax error at line 1, column 1: NUL byte"},
      {"nul inside a string", "\"a\0b\""s, "syntax error at line 1, column 3: NUL byte"},
      {"nul after white space", "1\n \0"s, "syntax error at line 2, column 2: NUL byte"},
      {"nul after an earlier fault", "{x\0"s, "parse error at line 1, column 2"},
      {"nul cuts a literal", "tru\0e"s, "syntax error at line 1, column 4: NUL byte"},
      {"byte-order mark", "\xEF\xBB\xBF{\"a\":1}"s,
       "syntax error at line 1, column 1: byte-order mark"},
      {"byte-order mark alone", "\xEF\xBB\xBF"s,
       "syntax error at line 1, column 1: byte-order mark"},
      {"byte-order mark after blank",
       " \xEF\xBB\xBF"
       "1"s,
       "parse error"},
      {"escaped nul is text", "\"a\\u0000b\""s, "ok"},
      {"white space around", " \t\r\n{\"a\":1} \n"s, "ok"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto strict = parse_strict(c.text);
    auto relaxed = parse_relaxed(c.text);
    if (c.want == "ok") {
      EXPECT_TRUE(strict) << strict.error().message;
      EXPECT_TRUE(relaxed) << relaxed.error().message;
      continue;
    }
    ASSERT_FALSE(strict) << write(*strict);
    ASSERT_FALSE(relaxed) << write(*relaxed);
    EXPECT_EQ(strict.error().code, ErrorCode::kInvalidArgument);
    EXPECT_TRUE(strict.error().message.starts_with(c.want)) << strict.error().message;
    EXPECT_EQ(relaxed.error().message, strict.error().message);
  }
  // The escaped NUL stays in the string.
  EXPECT_EQ(*read_text(*parse_strict("\"a\\u0000b\"")), "a\0b"s);
}

// The reader must accept exactly the texts the nlohmann reader accepted (outside the NUL,
// byte-order mark and nesting rules above) and read them to the same values: numbers keep their
// kind (signed with a minus, unsigned, or a double when beyond 64 bits or written with a fraction
// or exponent), escapes and surrogate pairs decode the same, and the same faults are refused.
TEST(JsonParse, ReadsWhatTheReferenceReaderReads) {
  using namespace std::string_literals;
  const std::string kTexts[] = {
      "0",
      "-0",
      "-0.0",
      "1.5e3",
      "1E+2",
      "1e-2",
      "123456789012345678901234567890",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775808",
      "-9223372036854775809",
      "1e-400",
      "4.9e-324",
      "1e400",
      "-1e400",
      "0.1",
      "1.7976931348623157e308",
      "01",
      "1.",
      ".1",
      "-",
      "-a",
      "1e",
      "1e+",
      "+1",
      "0x10",
      "1.5.2",
      R"("\u00e9\u20ac\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83dx")",
      R"("\ud83d\u0041")",
      R"("\uD83D\uDE00")",
      R"("\u12")",
      R"("\u12g4")",
      R"("\/\b\f\n\r\t\"\\")",
      R"("\a")",
      R"("\')",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf0\x9f\x98\"",
      "\"\xc3\"",
      "\"\x7f\"",
      "\"\x1f\"",
      "\"\t\"",
      "\"abc",
      R"({"a":1,"b":[true,false,null,{"c":"d"}],"e":{}})",
      R"({"a" : 1 , "b" :[ 1 , 2 ] })",
      R"({"a":1,})",
      R"({"a"})",
      R"({"a":})",
      R"({1:2})",
      R"({'a':1})",
      "[1,2",
      "[1 2]",
      "[,1]",
      "[]]",
      "{}}",
      "nul",
      "true false",
      "truex",
      "NaN",
      "Infinity",
      "[1]\x0b",
      " \f1",
      "\"" + std::string(40, 'x') + "\\n" + std::string(40, 'y') + "\"",
      "\"" + std::string(100, '\xc3') + "\"",
      std::string(40, ' ') + "[" + std::string(40, ' ') + "]",
  };
  for (const auto& text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(text));
    auto strict = parse_strict(text);
    auto relaxed = parse_relaxed(text);
    Generic reference;
    bool accepted = true;
    try {
      reference = Generic::parse(text);
    } catch (const std::exception&) {
      accepted = false;
    }
    ASSERT_EQ(strict.has_value(), accepted) << (strict ? write(*strict) : strict.error().message);
    ASSERT_EQ(relaxed.has_value(), accepted);
    if (!accepted) {
      EXPECT_TRUE(strict.error().message.starts_with("parse error at line 1, column "))
          << strict.error().message;
      continue;
    }
    EXPECT_EQ(write(*relaxed), write(reference));
    EXPECT_EQ(write(to_generic(*strict)), write(reference));
    EXPECT_EQ(relaxed->type(), reference.type());
  }
  // Where the fault is: the byte that broke the text.
  EXPECT_TRUE(
      parse_strict("[1,\n  x]").error().message.starts_with("parse error at line 2, column 3:"));
  EXPECT_TRUE(
      parse_strict("\"ab\xff\"").error().message.starts_with("parse error at line 1, column 4:"));
}

TEST(JsonWrite, GenericSortsKeysByBytesRecordsKeepFieldOrder) {
  Generic g = Generic::object();
  g["b"] = 1;
  g["B"] = 2;
  g["a"] = Generic::array({true, nullptr});
  g["é"] = "x";
  EXPECT_EQ(write(g), R"({"B":2,"a":[true,null],"b":1,"é":"x"})");
  Value record = Value::object();
  record["z"] = 1;
  record["a"] = "line\nbreak\u0001";
  EXPECT_EQ(write(record), "{\"z\":1,\"a\":\"line\\nbreak\\u0001\"}");
  // Invalid UTF-8 never throws on the way out.
  EXPECT_EQ(write(Value(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
  EXPECT_EQ(quote("say \"hi\""), R"("say \"hi\"")");
}

// The one-pass check accepts exactly what the readers accept, without building a value.
// The scanning steps every reader drives: where an escape or a number ends or fails (the strict
// reader's fault positions come from here), and how a number the grammar accepts is held.
TEST(JsonScan, EscapesAndNumbersEndOrFailWhereTheReadersSay) {
  struct Escape {
    std::string_view digits; // the text after the backslash and the "u"
    EscapeFault fault;
    std::size_t at; // end, or where the fault lies
    char32_t code_point;
  };
  const Escape kEscapes[] = {
      {"00e9x", EscapeFault::kNone, 4, U'\u00e9'},
      {"0000", EscapeFault::kNone, 4, 0},
      {"FFFF", EscapeFault::kNone, 4, 0xFFFF},
      {"d83d\\ude00!", EscapeFault::kNone, 10, 0x1F600},
      {"DBFF\\uDFFF", EscapeFault::kNone, 10, 0x10FFFF},
      {"12g4", EscapeFault::kHexDigits, 2, 0},
      {"12", EscapeFault::kHexDigits, 2, 0},
      {"dc00", EscapeFault::kLoneLowSurrogate, 3, 0},
      {"d800", EscapeFault::kUnpairedHighSurrogate, 4, 0},
      {"d800\\n", EscapeFault::kUnpairedHighSurrogate, 4, 0},
      {"d800\\u0041", EscapeFault::kUnpairedHighSurrogate, 9, 0},
      {"d800\\ud800", EscapeFault::kUnpairedHighSurrogate, 9, 0},
      {"d800\\udc0", EscapeFault::kHexDigits, 9, 0},
  };
  for (const Escape& c : kEscapes) {
    SCOPED_TRACE(c.digits);
    const char* begin = c.digits.data();
    const UnicodeEscape u = scan_unicode_escape(begin, begin + c.digits.size());
    EXPECT_EQ(u.fault, c.fault);
    EXPECT_EQ(static_cast<std::size_t>(u.end - begin), c.at);
    if (c.fault == EscapeFault::kNone) {
      EXPECT_EQ(u.code_point, c.code_point);
    }
  }

  using Kind = NumberValue::Kind;
  struct Number {
    std::string_view text;
    NumberFault fault;
    std::size_t at; // end, or where a digit was missing
    Kind kind;
    bool out_of_range;
  };
  const Number kNumbers[] = {
      {"0", NumberFault::kNone, 1, Kind::kUnsigned, false},
      {"-0", NumberFault::kNone, 2, Kind::kSigned, false},
      {"012", NumberFault::kNone, 1, Kind::kUnsigned, false},
      {"18446744073709551615,", NumberFault::kNone, 20, Kind::kUnsigned, false},
      {"18446744073709551616", NumberFault::kNone, 20, Kind::kDouble, false},
      {"-9223372036854775808", NumberFault::kNone, 20, Kind::kSigned, false},
      {"-9223372036854775809", NumberFault::kNone, 20, Kind::kDouble, false},
      {"-12.25E-2]", NumberFault::kNone, 9, Kind::kDouble, false},
      {"1e309", NumberFault::kNone, 5, Kind::kRefused, true},
      {"-1e400", NumberFault::kNone, 6, Kind::kRefused, true},
      {"1e-400", NumberFault::kNone, 6, Kind::kDouble, true},
      {"-", NumberFault::kDigitAfterMinus, 1, Kind::kRefused, false},
      {"-a", NumberFault::kDigitAfterMinus, 1, Kind::kRefused, false},
      {"1.", NumberFault::kDigitAfterPoint, 2, Kind::kRefused, false},
      {"1.e5", NumberFault::kDigitAfterPoint, 2, Kind::kRefused, false},
      {"1e", NumberFault::kDigitAfterExponent, 2, Kind::kRefused, false},
      {"1E+", NumberFault::kDigitAfterExponent, 3, Kind::kRefused, false},
  };
  for (const Number& c : kNumbers) {
    SCOPED_TRACE(c.text);
    const char* begin = c.text.data();
    const NumberToken token = scan_number(begin, begin + c.text.size());
    EXPECT_EQ(token.fault, c.fault);
    EXPECT_EQ(static_cast<std::size_t>(token.end - begin), c.at);
    if (c.fault != NumberFault::kNone) continue;
    const NumberValue v = read_number(begin, token);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.out_of_range, c.out_of_range);
  }
}

TEST(JsonCheck, AgreesWithTheReadersOnEveryText) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::string kTexts[] = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "1.5e3",
      "-12.25E-2",
      "18446744073709551615",
      "18446744073709551616",
      "-9223372036854775809",
      "1e309",
      "-1e400",
      "1e-400",
      "\"\"",
      "\"a\\u00e9\\ud83d\\ude00\\n\\\\/\"",
      "\"\\ud800\"",
      "\"\\udc00x\"",
      "\"\\ud800\\u0041\"",
      "\"\\x\"",
      "\"\\u12g4\"",
      "\"tab\there\"",
      "\"\xc3\xa9\"",
      "\"\xc3\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"cut",
      "[1,2,[3,{\"a\":[]}]]",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1}{}",
      " \t\n[ ] \r",
      "\xEF\xBB\xBF[]",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "tru",
      "nulll",
      "[1 2]",
      std::string("[\"a\0\"]", 6),
      std::string("[1]\0", 4),
      "",
      " ",
      deep_ok,
      too_deep,
      "{\"k\":{\"k\":{\"k\":[true,false,null,-1]}}}",
      "[\"\\u0000\"]",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(is_valid(text), parse_relaxed(text).has_value());
  }
  EXPECT_TRUE(is_valid(deep_ok));
  EXPECT_FALSE(is_valid(too_deep));
}

} // namespace
} // namespace lm::json
