#include "base/json/json.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/json/string_scan.h"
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

// A recursive-descent reader that builds the DOM in place. With KeepDuplicates, repeated object
// members are appended to the ordered member list instead of replacing the first; otherwise the
// last value wins. Depth is bounded by kMaxDepth, so the recursion is too.
template <class Dom, bool KeepDuplicates> class Reader {
public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  [[nodiscard]] Result<Dom> run(std::string_view text) {
    Dom root;
    skip_space();
    if (value(root, 0)) {
      skip_space();
      if (p_ == end_) return root;
      fault(p_, "syntax error while parsing value - unexpected character; expected end of input");
    }
    if (!positioned_) return fail(ErrorCode::kInvalidArgument, message_);
    // A NUL byte ends no JSON text and stands in none: when the reader stopped at one (nothing
    // before it was wrong), the NUL is the fault reported.
    if (fault_at_ < end_ && *fault_at_ == '\0') {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("syntax error at {}: NUL byte in the text",
                              line_and_column(text, static_cast<std::size_t>(fault_at_ - begin_))));
    }
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("parse error at {}: {}",
                            line_and_column(text, static_cast<std::size_t>(fault_at_ - begin_)),
                            message_));
  }

private:
  bool fault(const char* at, std::string_view why) {
    fault_at_ = at;
    positioned_ = true;
    message_ = std::string(why);
    return false;
  }

  void skip_space() { p_ = json::skip_space(p_, end_); }

  bool value(Dom& out, std::size_t depth) {
    if (p_ == end_) return fault(p_, "syntax error while parsing value - unexpected end of input");
    switch (*p_) {
    case '{':
      return object(out, depth);
    case '[':
      return array(out, depth);
    case '"': {
      std::string s;
      if (!string(s)) return false;
      out = Dom(std::move(s));
      return true;
    }
    case 't':
      return literal("true", out, Dom(true));
    case 'f':
      return literal("false", out, Dom(false));
    case 'n':
      return literal("null", out, Dom(nullptr));
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
      return fault(p_, "syntax error while parsing value - invalid literal");
    }
  }

  bool literal(std::string_view word, Dom& out, Dom v) {
    for (char c : word) {
      if (p_ == end_ || *p_ != c)
        return fault(p_, "syntax error while parsing value - invalid literal");
      ++p_;
    }
    out = std::move(v);
    return true;
  }

  bool open(std::size_t depth) {
    if (depth + 1 >= kMaxDepth) {
      message_ = "recursion limit exceeded";
      positioned_ = false;
      return false;
    }
    return true;
  }

  bool object(Dom& out, std::size_t depth) {
    if (!open(depth)) return false;
    ++p_;
    out = Dom(Dom::value_t::object);
    auto& members = *out.template get_ptr<typename Dom::object_t*>();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') {
        return fault(p_, "syntax error while parsing object key - expected string literal");
      }
      std::string k;
      if (!string(k)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') {
        return fault(p_, "syntax error while parsing object separator - expected ':'");
      }
      ++p_;
      skip_space();
      Dom* slot;
      if constexpr (KeepDuplicates) {
        // ordered_map is a vector of pairs: appending keeps a repeated member for the readers.
        auto& list = static_cast<typename Dom::object_t::Container&>(members);
        list.emplace_back(std::move(k), Dom());
        slot = &list.back().second;
      } else {
        slot = &members[std::move(k)];
        *slot = Dom();
      }
      if (!value(*slot, depth + 1)) return false;
      skip_space();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        return true;
      }
      return fault(p_, "syntax error while parsing object - expected ',' or '}'");
    }
  }

  bool array(Dom& out, std::size_t depth) {
    if (!open(depth)) return false;
    ++p_;
    out = Dom(Dom::value_t::array);
    auto& elements = *out.template get_ptr<typename Dom::array_t*>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      elements.emplace_back();
      if (!value(elements.back(), depth + 1)) return false;
      skip_space();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        return true;
      }
      return fault(p_, "syntax error while parsing array - expected ',' or ']'");
    }
  }

  // Reads the string at p_ (an opening quote) into `out`. Runs without escapes are copied whole.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    for (;;) {
      p_ = find_string_special(p_, end_);
      if (p_ == end_)
        return fault(p_,
                     "syntax error while parsing value - invalid string: missing closing quote");
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out.empty()) {
          out.assign(run, p_);
        } else {
          out.append(run, p_);
        }
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        const char* bad = nullptr;
        const std::size_t len = utf8::sequence_length(p_, end_, bad);
        if (len == 0) {
          if (bad == end_)
            return fault(
                bad, "syntax error while parsing value - invalid string: missing closing quote");
          return fault(bad,
                       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte");
        }
        p_ += len;
        continue;
      }
      if (c < 0x20) {
        return fault(
            p_,
            "syntax error while parsing value - invalid string: control character must be escaped");
      }
      // A backslash.
      out.append(run, p_);
      ++p_;
      if (p_ == end_)
        return fault(p_,
                     "syntax error while parsing value - invalid string: missing closing quote");
      if (const int byte = simple_escape(*p_); byte >= 0) {
        out.push_back(static_cast<char>(byte));
      } else if (*p_ == 'u') {
        const UnicodeEscape u = scan_unicode_escape(p_ + 1, end_);
        switch (u.fault) {
        case EscapeFault::kNone:
          break;
        case EscapeFault::kHexDigits:
          return fault(u.end, "syntax error while parsing value - invalid string: '\\u' must be "
                              "followed by 4 hex digits");
        case EscapeFault::kLoneLowSurrogate:
          return fault(u.end, "syntax error while parsing value - invalid string: surrogate "
                              "U+DC00..U+DFFF must follow U+D800..U+DBFF");
        case EscapeFault::kUnpairedHighSurrogate:
          return fault(u.end, "syntax error while parsing value - invalid string: surrogate "
                              "U+D800..U+DBFF must be followed by U+DC00..U+DFFF");
        }
        utf8::append(out, u.code_point);
        p_ = u.end;
        run = p_;
        continue;
      } else {
        return fault(p_, "syntax error while parsing value - invalid string: forbidden character "
                         "after backslash");
      }
      ++p_;
      run = p_;
    }
  }

  bool number(Dom& out) {
    const char* start = p_;
    const NumberToken token = scan_number(p_, end_);
    p_ = token.end;
    switch (token.fault) {
    case NumberFault::kNone:
      break;
    case NumberFault::kDigitAfterMinus:
      return fault(p_,
                   "syntax error while parsing value - invalid number; expected digit after '-'");
    case NumberFault::kDigitAfterPoint:
      return fault(p_,
                   "syntax error while parsing value - invalid number; expected digit after '.'");
    case NumberFault::kDigitAfterExponent:
      return fault(p_, "syntax error while parsing value - invalid number; expected digit after "
                       "exponent sign");
    }
    const NumberValue v = read_number(start, token);
    switch (v.kind) {
    case NumberValue::Kind::kSigned:
      out = Dom(static_cast<typename Dom::number_integer_t>(v.signed_value));
      return true;
    case NumberValue::Kind::kUnsigned:
      out = Dom(static_cast<typename Dom::number_unsigned_t>(v.unsigned_value));
      return true;
    case NumberValue::Kind::kDouble:
      out = Dom(static_cast<typename Dom::number_float_t>(v.double_value));
      return true;
    case NumberValue::Kind::kRefused:
      break;
    }
    return fault(start, fmt::format("number overflow parsing '{}'",
                                    std::string_view(start, static_cast<std::size_t>(p_ - start))));
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* fault_at_ = nullptr;
  bool positioned_ = false;
  std::string message_;
};

template <class Dom, bool KeepDuplicates>
[[nodiscard]] Result<Dom> parse_with(std::string_view text) {
  // JSON text allows nothing but white space around its one value: a leading byte-order mark is
  // refused with its own message.
  if (text.starts_with(kByteOrderMark)) {
    return fail(ErrorCode::kInvalidArgument,
                "syntax error at line 1, column 1: byte-order mark before the value");
  }
  return Reader<Dom, KeepDuplicates>(text).run(text);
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

// The readers' rules without their values: the same grammar, nesting limit, string and number
// checks, each value only looked at.
class Checker {
public:
  explicit Checker(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool run() {
    skip_space();
    if (!value(0)) return false;
    skip_space();
    return p_ == end_;
  }

private:
  void skip_space() { p_ = json::skip_space(p_, end_); }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    return std::ranges::all_of(word, [this](char c) { return eat(c); });
  }

  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
    case '{':
    case '[':
      return container(depth);
    case '"':
      return string();
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    default:
      return number();
    }
  }

  bool container(std::size_t depth) {
    if (depth + 1 >= kMaxDepth) return false;
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    ++p_;
    skip_space();
    if (eat(close)) return true;
    for (;;) {
      if (object) {
        if (p_ == end_ || *p_ != '"' || !string()) return false;
        skip_space();
        if (!eat(':')) return false;
        skip_space();
      }
      if (!value(depth + 1)) return false;
      skip_space();
      if (eat(',')) {
        skip_space();
        continue;
      }
      return eat(close);
    }
  }

  bool string() {
    const StringToken token = scan_string(p_, end_);
    p_ = token.end;
    return token.ok;
  }

  bool number() {
    if (*p_ != '-' && !is_digit_at(p_, end_)) return false;
    const char* start = p_;
    const NumberToken token = scan_number(p_, end_);
    p_ = token.end;
    return token.fault == NumberFault::kNone &&
           read_number(start, token).kind != NumberValue::Kind::kRefused;
  }

  const char* p_;
  const char* end_;
};

} // namespace

bool is_valid(std::string_view text) {
  if (text.starts_with(kByteOrderMark)) return false;
  return Checker(text).run();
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

std::string describe(const Value& value) {
  switch (value.type()) {
  case Value::value_t::null:
    return "null";
  case Value::value_t::boolean:
    return fmt::format("boolean `{}`", value.get<bool>());
  case Value::value_t::number_integer:
    return fmt::format("integer `{}`", value.get<std::int64_t>());
  case Value::value_t::number_unsigned:
    return fmt::format("integer `{}`", value.get<std::uint64_t>());
  case Value::value_t::number_float:
    return fmt::format("floating point `{}`", format_float(value.get<double>()));
  case Value::value_t::string:
    return fmt::format("string {}", write(value));
  case Value::value_t::array:
    return "sequence";
  case Value::value_t::object:
    return "map";
  case Value::value_t::binary:
  case Value::value_t::discarded:
    return "unknown value";
  }
  return "unknown value";
}

namespace {
tl::unexpected<Error> type_error(const Value& value, std::string_view expected) {
  return fail(ErrorCode::kInvalidArgument, "invalid type: ", describe(value), ", expected ",
              expected);
}

template <class T>
[[nodiscard]] Result<T> read_unsigned(const Value& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) {
      return fail(ErrorCode::kInvalidArgument, "invalid value: ", describe(value), ", expected ",
                  expected);
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    return fail(ErrorCode::kInvalidArgument, "invalid value: ", describe(value), ", expected ",
                expected);
  }
  return type_error(value, expected);
}
} // namespace

Result<std::string> read_text(const Value& value) {
  if (!value.is_string()) return type_error(value, "a string");
  return value.get_ref<const std::string&>();
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return type_error(value, "a boolean");
  return value.get<bool>();
}

Result<std::uint32_t> read_u32(const Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

Result<std::uint64_t> read_u64(const Value& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Result<Value> read_any(const Value& value) {
  return value;
}

Result<RecordFields> RecordFields::locate(const Value& value, std::string_view expecting,
                                          std::span<const std::string_view> names) {
  RecordFields fields;
  fields.fields_.reserve(names.size());
  for (std::string_view name : names) fields.fields_.push_back(Located{name});
  if (value.is_object()) {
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

const RecordFields::Located* RecordFields::find(Field field) const {
  for (const Located& slot : fields_) {
    if (slot.name == field.name()) return &slot;
  }
  return nullptr;
}

Result<const RecordFields::Located*> RecordFields::slot_of(Field field) const {
  const Located* slot = find(field);
  if (slot == nullptr) {
    return fail(ErrorCode::kInternal, "field `", field.name(), "` is not in the record's table");
  }
  return slot;
}

tl::unexpected<Error> RecordFields::missing(Field field) {
  return fail(ErrorCode::kInvalidArgument, "missing field `", field.name(), "`");
}

} // namespace lm::json
