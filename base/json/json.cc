#include "base/json/json.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/string_scan.h"
#include "base/json/walk.h"
#include "base/json/writer.h"
#include "base/utf8.h"

namespace lm::json {
namespace {

// "line L, column C" of byte `offset` (both counted from 1).
std::string line_and_column(std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - line_start + 1);
}

// A double beyond the range of from_chars: an overflow (refused) or an underflow to zero or a
// subnormal (accepted as strtod rounds it).
bool read_double_out_of_range(const char* begin, const char* end, double& out) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  const std::string copy(begin, end);
  out = strtod_l(copy.c_str(), nullptr, c_locale);
  return std::isfinite(out);
}

} // namespace

NumberValue read_number(const char* begin, const NumberToken& token) {
  NumberValue out;
  const char* end = token.end;
  if (token.integral) {
    if (token.negative) {
      if (auto [ptr, ec] = std::from_chars(begin, end, out.signed_value);
          ec == std::errc() && ptr == end) {
        out.kind = NumberValue::Kind::kSigned;
        return out;
      }
    } else {
      if (auto [ptr, ec] = std::from_chars(begin, end, out.unsigned_value);
          ec == std::errc() && ptr == end) {
        out.kind = NumberValue::Kind::kUnsigned;
        return out;
      }
    }
  }
  auto [ptr, ec] = std::from_chars(begin, end, out.double_value);
  bool finite = false;
  if (ec == std::errc() && ptr == end) {
    finite = std::isfinite(out.double_value);
  } else if (ec == std::errc::result_out_of_range) {
    out.out_of_range = true;
    finite = read_double_out_of_range(begin, end, out.double_value);
  }
  if (finite) out.kind = NumberValue::Kind::kDouble;
  return out;
}

namespace {

// What a reader says about a fault the walk found (after "parse error at line L, column C: ").
constexpr std::string_view fault_message(const WalkFault& why) {
  switch (why.fault) {
  case Fault::kMarkBeforeValue:
    return "byte-order mark before the value";
  case Fault::kTooDeep:
    return "recursion limit exceeded";
  case Fault::kEndOfInput:
    return "syntax error while parsing value - unexpected end of input";
  case Fault::kInvalidLiteral:
    return "syntax error while parsing value - invalid literal";
  case Fault::kExpectedKey:
    return "syntax error while parsing object key - expected string literal";
  case Fault::kExpectedColon:
    return "syntax error while parsing object separator - expected ':'";
  case Fault::kExpectedCommaOrBrace:
    return "syntax error while parsing object - expected ',' or '}'";
  case Fault::kExpectedCommaOrBracket:
    return "syntax error while parsing array - expected ',' or ']'";
  case Fault::kExpectedEnd:
    return "syntax error while parsing value - unexpected character; expected end of input";
  case Fault::kString:
    switch (why.string) {
    case StringFault::kNone:
    case StringFault::kMissingQuote:
      return "syntax error while parsing value - invalid string: missing closing quote";
    case StringFault::kIllFormedUtf8:
      return "syntax error while parsing value - invalid string: ill-formed UTF-8 byte";
    case StringFault::kControlCharacter:
      return "syntax error while parsing value - invalid string: control character must be "
             "escaped";
    case StringFault::kHexDigits:
      return "syntax error while parsing value - invalid string: '\\u' must be followed by 4 hex "
             "digits";
    case StringFault::kLoneLowSurrogate:
      return "syntax error while parsing value - invalid string: surrogate U+DC00..U+DFFF must "
             "follow U+D800..U+DBFF";
    case StringFault::kUnpairedHighSurrogate:
      return "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must "
             "be followed by U+DC00..U+DFFF";
    case StringFault::kBadEscape:
      return "syntax error while parsing value - invalid string: forbidden character after "
             "backslash";
    }
    break;
  case Fault::kNumber:
    switch (why.number) {
    case NumberFault::kNone:
    case NumberFault::kDigitAfterMinus:
      return "syntax error while parsing value - invalid number; expected digit after '-'";
    case NumberFault::kDigitAfterPoint:
      return "syntax error while parsing value - invalid number; expected digit after '.'";
    case NumberFault::kDigitAfterExponent:
      return "syntax error while parsing value - invalid number; expected digit after exponent "
             "sign";
    }
    break;
  }
  return "syntax error";
}

// The walk's sink that builds the DOM in place. With KeepDuplicates, repeated object members are
// appended to the ordered member list instead of replacing the first; otherwise the last value
// wins.
template <class Dom, bool KeepDuplicates> class TreeSink {
public:
  using Slot = Dom*;
  using Object = typename Dom::object_t*;
  using Array = typename Dom::array_t*;

  Object open_object(Dom* slot, const char* /*at*/) {
    *slot = Dom(Dom::value_t::object);
    return slot->template get_ptr<Object>();
  }
  Array open_array(Dom* slot, const char* /*at*/) {
    *slot = Dom(Dom::value_t::array);
    return slot->template get_ptr<Array>();
  }
  void close(Object /*members*/, const char* /*after*/) {}
  void close(Array /*elements*/, const char* /*after*/) {}

  bool member(Object members, const char* at, const StringToken& name, Dom*& value) {
    if constexpr (KeepDuplicates) {
      // ordered_map is a vector of pairs: appending keeps a repeated member for the readers.
      auto& list = static_cast<typename Dom::object_t::Container&>(*members);
      list.emplace_back(text_of(at, name), Dom());
      value = &list.back().second;
    } else {
      value = &(*members)[text_of(at, name)];
      *value = Dom();
    }
    return true;
  }
  Dom* element(Array elements) { return &elements->emplace_back(); }

  bool string(Dom* slot, const char* at, const StringToken& token) {
    *slot = Dom(text_of(at, token));
    return true;
  }

  bool number(Dom* slot, const char* at, const NumberToken& token) {
    const NumberValue v = read_number(at, token);
    switch (v.kind) {
    case NumberValue::Kind::kSigned:
      *slot = Dom(static_cast<typename Dom::number_integer_t>(v.signed_value));
      return true;
    case NumberValue::Kind::kUnsigned:
      *slot = Dom(static_cast<typename Dom::number_unsigned_t>(v.unsigned_value));
      return true;
    case NumberValue::Kind::kDouble:
      *slot = Dom(static_cast<typename Dom::number_float_t>(v.double_value));
      return true;
    case NumberValue::Kind::kRefused:
      break;
    }
    fault_at_ = at;
    message_ = fmt::format("number overflow parsing '{}'",
                           std::string_view(at, static_cast<std::size_t>(token.end - at)));
    return false;
  }

  void literal(Dom* slot, Literal kind, const char* /*at*/, const char* /*after*/) {
    switch (kind) {
    case Literal::kTrue:
      *slot = Dom(true);
      break;
    case Literal::kFalse:
      *slot = Dom(false);
      break;
    case Literal::kNull:
      *slot = Dom(nullptr);
      break;
    }
  }

  void fault(const WalkFault& why, const char* at) {
    why_ = why.fault;
    fault_at_ = at;
    message_ = std::string(fault_message(why));
  }

  // The reader's error for the fault met in `text`.
  tl::unexpected<Error> error(std::string_view text) const {
    // Neither has a place of its own: the mark is the text's first bytes, the limit all of it.
    if (why_ == Fault::kMarkBeforeValue)
      return fail(ErrorCode::kInvalidArgument, "syntax error at line 1, column 1: ", message_);
    if (why_ == Fault::kTooDeep) return fail(ErrorCode::kInvalidArgument, message_);
    const auto offset = static_cast<std::size_t>(fault_at_ - text.data());
    // A NUL byte ends no JSON text and stands in none: when the reader stopped at one (nothing
    // before it was wrong), the NUL is the fault reported.
    if (offset < text.size() && *fault_at_ == '\0') {
      return fail(
          ErrorCode::kInvalidArgument,
          fmt::format("syntax error at {}: NUL byte in the text", line_and_column(text, offset)));
    }
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("parse error at {}: {}", line_and_column(text, offset), message_));
  }

private:
  // The decoded text of a string the walk accepted; one without escapes is copied whole.
  static std::string text_of(const char* at, const StringToken& token) {
    if (!token.escaped) return {at + 1, token.end - 1};
    std::string out;
    out.reserve(static_cast<std::size_t>(token.end - at));
    append_unescaped(out, at + 1, token.end - 1);
    return out;
  }

  std::optional<Fault> why_; // empty: the sink refused a number
  const char* fault_at_ = nullptr;
  std::string message_;
};

template <class Dom, bool KeepDuplicates>
[[nodiscard]] Result<Dom> parse_with(std::string_view text) {
  TreeSink<Dom, KeepDuplicates> sink;
  Dom root;
  if (walk(text, sink, &root)) return root;
  return sink.error(text);
}

template <class Dom> std::string write_with(const Dom& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string format_float(double v) {
  // serde-like rendering: integral floats keep a ".0".
  std::string s = Value(v).dump();
  if (s.find_first_of(".eE") == std::string::npos && s != "null") s += ".0";
  return s;
}

// The walk's sink of the one-pass check: every value only looked at, numbers refused as the
// readers refuse them.
struct CheckSink {
  struct Slot {};
  static Slot open_object(Slot /*slot*/, const char* /*at*/) { return {}; }
  static Slot open_array(Slot /*slot*/, const char* /*at*/) { return {}; }
  static void close(Slot /*container*/, const char* /*after*/) {}
  static bool member(Slot /*object*/, const char* /*at*/, const StringToken& /*name*/,
                     Slot& /*value*/) {
    return true;
  }
  static Slot element(Slot /*array*/) { return {}; }
  static bool string(Slot /*slot*/, const char* /*at*/, const StringToken& /*token*/) {
    return true;
  }
  static bool number(Slot /*slot*/, const char* at, const NumberToken& token) {
    return is_short_integer(at, token) ||
           read_number(at, token).kind != NumberValue::Kind::kRefused;
  }
  static void literal(Slot /*slot*/, Literal /*kind*/, const char* /*at*/, const char* /*after*/) {}
  static void fault(const WalkFault& /*why*/, const char* /*at*/) {}
};

} // namespace

bool is_valid(std::string_view text) {
  CheckSink sink;
  return walk(text, sink);
}

Result<Value> parse_strict(std::string_view text) {
  return parse_with<Value, true>(text);
}

Result<Generic> parse_relaxed(std::string_view text) {
  return parse_with<Generic, false>(text);
}

std::string write(const Value& value) {
  return write_with(value);
}
std::string write(const Generic& value) {
  return write_with(value);
}

Generic to_generic(const Value& value) {
  switch (value.type()) {
  case Value::value_t::object: {
    Generic out = Generic::object();
    for (const auto& [k, v] : value.items()) out[k] = to_generic(v);
    return out;
  }
  case Value::value_t::array: {
    Generic out = Generic::array();
    for (const auto& v : value) out.push_back(to_generic(v));
    return out;
  }
  case Value::value_t::string:
    return value.get_ref<const std::string&>();
  case Value::value_t::boolean:
    return value.get<bool>();
  case Value::value_t::number_integer:
    return value.get<std::int64_t>();
  case Value::value_t::number_unsigned:
    return value.get<std::uint64_t>();
  case Value::value_t::number_float:
    return value.get<double>();
  case Value::value_t::null:
  case Value::value_t::discarded:
  case Value::value_t::binary:
    return nullptr;
  }
  return nullptr;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

namespace {

template <Document D> std::string describe_value(const D& value) {
  switch (value.type()) {
  case D::value_t::null:
    return "null";
  case D::value_t::boolean:
    return fmt::format("boolean `{}`", value.template get<bool>());
  case D::value_t::number_integer:
    return fmt::format("integer `{}`", value.template get<std::int64_t>());
  case D::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.template get<std::uint64_t>());
  case D::value_t::number_float:
    return fmt::format("floating point `{}`", format_float(value.template get<double>()));
  case D::value_t::string:
    return fmt::format("string {}", write(value));
  case D::value_t::array:
    return "sequence";
  case D::value_t::object:
    return "map";
  case D::value_t::binary:
  case D::value_t::discarded:
    return "unknown value";
  }
  return "unknown value";
}

template <Document D> tl::unexpected<Error> type_error(const D& value, std::string_view expected) {
  return fail(ErrorCode::kInvalidArgument, "invalid type: ", describe(value), ", expected ",
              expected);
}

template <Document D> tl::unexpected<Error> value_error(const D& value, std::string_view expected) {
  return fail(ErrorCode::kInvalidArgument, "invalid value: ", describe(value), ", expected ",
              expected);
}

template <class T, Document D>
[[nodiscard]] Result<T> read_unsigned(const D& value, std::string_view expected) {
  if (!value.is_number_integer()) return type_error(value, expected); // signed or unsigned
  // A signed integer is refused by a strict document; a relaxed one reads it by its value, which
  // for a text is only `-0`.
  bool signed_in_range = false;
  if constexpr (std::is_same_v<D, Generic>) {
    signed_in_range = value.template get<std::int64_t>() >= 0;
  }
  if ((!value.is_number_unsigned() && !signed_in_range) ||
      value.template get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return value_error(value, expected);
  }
  return static_cast<T>(value.template get<std::uint64_t>());
}

} // namespace

std::string describe(const Value& value) {
  return describe_value(value);
}
std::string describe(const Generic& value) {
  return describe_value(value);
}

template <Document D> Result<std::string> ReadText::operator()(const D& value) const {
  if (!value.is_string()) return type_error(value, "a string");
  return value.template get_ref<const std::string&>();
}

template <Document D> Result<bool> ReadBool::operator()(const D& value) const {
  if (!value.is_boolean()) return type_error(value, "a boolean");
  return value.template get<bool>();
}

template <Document D> Result<std::uint32_t> ReadU32::operator()(const D& value) const {
  return read_unsigned<std::uint32_t>(value, "u32");
}

template <Document D> Result<std::uint64_t> ReadU64::operator()(const D& value) const {
  return read_unsigned<std::uint64_t>(value, "u64");
}

template <Document D> Result<D> ReadAny::operator()(const D& value) const {
  return value;
}

template <Document D>
Result<BasicRecordFields<D>> BasicRecordFields<D>::locate(const D& value,
                                                          std::string_view expecting,
                                                          std::span<const std::string_view> names) {
  BasicRecordFields fields;
  fields.fields_.reserve(names.size());
  for (std::string_view name : names) fields.fields_.push_back(Located{name});
  if (value.is_object()) {
    if constexpr (std::is_same_v<D, Generic>) {
      // Keys are unique: each field is looked up.
      for (Located& slot : fields.fields_) {
        auto it = value.find(slot.name);
        if (it != value.end()) slot.value = &*it;
      }
    } else {
      for (const auto& [key, member] : value.items()) {
        for (Located& slot : fields.fields_) {
          if (key != slot.name) continue;
          if (slot.value != nullptr) {
            return fail(ErrorCode::kInvalidArgument, "duplicate field `", slot.name, "`");
          }
          slot.value = &member;
          break;
        }
      }
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() > names.size()) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("invalid length {}, expected {} with {} elements", value.size(),
                              expecting, names.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields.fields_[i].value = &value[i];
    return fields;
  }
  return type_error(value, expecting);
}

template <Document D>
const typename BasicRecordFields<D>::Located* BasicRecordFields<D>::find(Field field) const {
  for (const Located& slot : fields_) {
    if (slot.name == field.name()) return &slot;
  }
  return nullptr;
}

template <Document D>
Result<const typename BasicRecordFields<D>::Located*>
BasicRecordFields<D>::slot_of(Field field) const {
  const Located* slot = find(field);
  if (slot == nullptr) {
    return fail(ErrorCode::kInternal, "field `", field.name(), "` is not in the record's table");
  }
  return slot;
}

template <Document D> tl::unexpected<Error> BasicRecordFields<D>::missing(Field field) {
  return fail(ErrorCode::kInvalidArgument, "missing field `", field.name(), "`");
}

// Each reader and the field locator for both documents.
template Result<std::string> ReadText::operator()(const Value&) const;
template Result<std::string> ReadText::operator()(const Generic&) const;
template Result<bool> ReadBool::operator()(const Value&) const;
template Result<bool> ReadBool::operator()(const Generic&) const;
template Result<std::uint32_t> ReadU32::operator()(const Value&) const;
template Result<std::uint32_t> ReadU32::operator()(const Generic&) const;
template Result<std::uint64_t> ReadU64::operator()(const Value&) const;
template Result<std::uint64_t> ReadU64::operator()(const Generic&) const;
template Result<Value> ReadAny::operator()(const Value&) const;
template Result<Generic> ReadAny::operator()(const Generic&) const;
template class BasicRecordFields<Value>;
template class BasicRecordFields<Generic>;

} // namespace lm::json
