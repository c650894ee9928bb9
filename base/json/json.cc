#include "base/json/json.h"
#include "base/json/writer.h"

#include <charconv>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace lm::json {
namespace {

// Builds a DOM from SAX events. With KeepDuplicates, repeated object members are appended to the
// ordered member list instead of replacing the first; otherwise the last value wins.
template <class Dom, bool KeepDuplicates>
class DomBuilder {
 public:
  using number_integer_t = typename Dom::number_integer_t;
  using number_unsigned_t = typename Dom::number_unsigned_t;
  using number_float_t = typename Dom::number_float_t;
  using string_t = typename Dom::string_t;
  using binary_t = typename Dom::binary_t;

  bool null() { return put(Dom(nullptr)); }
  bool boolean(bool v) { return put(Dom(v)); }
  bool number_integer(number_integer_t v) { return put(Dom(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Dom(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Dom(v)); }
  bool string(string_t& v) { return put(Dom(std::move(v))); }
  bool binary(binary_t&) { return fault("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Dom::value_t::object); }
  bool start_array(std::size_t) { return open(Dom::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& k) {
    auto& object = *stack_.back()->template get_ptr<typename Dom::object_t*>();
    if constexpr (KeepDuplicates) {
      // ordered_map is a vector of pairs: appending keeps a repeated member for the readers.
      auto& members = static_cast<typename Dom::object_t::Container&>(object);
      members.emplace_back(std::move(k), Dom());
      slot_ = &members.back().second;
    } else {
      slot_ = &object[std::move(k)];
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    if (message_.empty()) {
      // nlohmann's text begins "[json.exception.parse_error.101] parse error at line ..."; keep
      // the part after the tag.
      std::string_view what = e.what();
      if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
      message_ = std::string(what);
      position_ = position;
    }
    return false;
  }

  // The byte offset of the first fault the parser reported (0 when none was).
  std::size_t fault_position() const { return position_; }

  Result<Dom> finish(bool ok) {
    if (!ok || !message_.empty()) {
      if (message_.empty()) message_ = "malformed JSON";
      return fail(ErrorCode::kInvalidArgument, message_);
    }
    return std::move(root_);
  }

 private:
  Dom* target() {
    if (stack_.empty()) return &root_;
    Dom* top = stack_.back();
    if (top->is_array()) {
      auto& array = *top->template get_ptr<typename Dom::array_t*>();
      array.emplace_back();
      return &array.back();
    }
    return slot_;
  }

  bool put(Dom&& v) {
    *target() = std::move(v);
    return true;
  }

  bool open(typename Dom::value_t kind) {
    if (stack_.size() + 1 >= kMaxDepth) return fault("recursion limit exceeded");
    Dom* t = target();
    *t = Dom(kind);
    stack_.push_back(t);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  bool fault(std::string_view why) {
    if (message_.empty()) message_ = std::string(why);
    return false;
  }

  Dom root_;
  std::vector<Dom*> stack_;
  Dom* slot_ = nullptr;
  std::string message_;
  std::size_t position_ = 0;
};

// "line L, column C" of byte `offset` (both counted from 1), as the parser's own errors say it.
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

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

template <class Dom, bool KeepDuplicates>
Result<Dom> parse_with(std::string_view text) {
  // The parser underneath skips a leading byte-order mark and takes a NUL byte for the end of
  // its input. JSON text allows neither (only white space may stand around the value, and a raw
  // NUL is valid nowhere, strings included), and the whole text must be read: both are refused
  // here. The text before a NUL is still parsed so that an earlier fault is the one reported.
  if (text.starts_with(kByteOrderMark)) {
    return fail(ErrorCode::kInvalidArgument,
                "syntax error at line 1, column 1: byte-order mark before the value");
  }
  const std::size_t nul = text.find('\0');
  const std::string_view parsed = text.substr(0, nul);
  DomBuilder<Dom, KeepDuplicates> builder;
  bool ok = false;
  try {
    ok = Dom::sax_parse(parsed.begin(), parsed.end(), &builder, nlohmann::json::input_format_t::json,
                        /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInvalidArgument, e.what());
  }
  auto result = builder.finish(ok);
  if (nul == std::string_view::npos) return result;
  // A fault the parser met at a byte before the NUL (its positions count bytes read from 1; the
  // end of input the NUL made is read as byte nul + 1) comes first.
  if (!result && builder.fault_position() <= nul) return result;
  return fail(ErrorCode::kInvalidArgument,
              fmt::format("syntax error at {}: NUL byte in the text", line_and_column(text, nul)));
}

template <class Dom>
std::string write_with(const Dom& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

std::string format_float(double v) {
  // serde-like rendering: integral floats keep a ".0".
  std::string s = Value(v).dump();
  if (s.find_first_of(".eE") == std::string::npos && s != "null") s += ".0";
  return s;
}

}  // namespace

Result<Value> parse_strict(std::string_view text) { return parse_with<Value, true>(text); }

Result<Generic> parse_relaxed(std::string_view text) { return parse_with<Generic, false>(text); }

std::string write(const Value& value) { return write_with(value); }
std::string write(const Generic& value) { return write_with(value); }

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
    case Value::value_t::string: return value.get_ref<const std::string&>();
    case Value::value_t::boolean: return value.get<bool>();
    case Value::value_t::number_integer: return value.get<std::int64_t>();
    case Value::value_t::number_unsigned: return value.get<std::uint64_t>();
    case Value::value_t::number_float: return value.get<double>();
    case Value::value_t::null:
    case Value::value_t::discarded:
    case Value::value_t::binary: return nullptr;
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
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Value::value_t::number_float: return fmt::format("floating point `{}`", format_float(value.get<double>()));
    case Value::value_t::string: return fmt::format("string {}", write(value));
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    case Value::value_t::binary:
    case Value::value_t::discarded: return "unknown value";
  }
  return "unknown value";
}

namespace {
tl::unexpected<Error> type_error(const Value& value, std::string_view expected) {
  return fail(ErrorCode::kInvalidArgument, "invalid type: ", describe(value), ", expected ", expected);
}

template <class T>
Result<T> read_unsigned(const Value& value, std::string_view expected) {
  if (value.is_number_unsigned()) {
    std::uint64_t v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<T>::max()) {
      return fail(ErrorCode::kInvalidArgument, "invalid value: ", describe(value), ", expected ", expected);
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    return fail(ErrorCode::kInvalidArgument, "invalid value: ", describe(value), ", expected ", expected);
  }
  return type_error(value, expected);
}
}  // namespace

Result<std::string> read_text(const Value& value) {
  if (!value.is_string()) return type_error(value, "a string");
  return value.get_ref<const std::string&>();
}

Result<bool> read_bool(const Value& value) {
  if (!value.is_boolean()) return type_error(value, "a boolean");
  return value.get<bool>();
}

Result<std::uint32_t> read_u32(const Value& value) { return read_unsigned<std::uint32_t>(value, "u32"); }

Result<std::uint64_t> read_u64(const Value& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

Result<Value> read_any(const Value& value) { return value; }

Result<RecordFields> RecordFields::locate(const Value& value, std::string_view expecting,
                                          std::span<const std::string_view> names) {
  RecordFields fields;
  fields.names_ = names;
  fields.found_.assign(names.size(), nullptr);
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key != names[i]) continue;
        if (fields.found_[i] != nullptr) {
          return fail(ErrorCode::kInvalidArgument, "duplicate field `", names[i], "`");
        }
        fields.found_[i] = &member;
        break;
      }
    }
    return fields;
  }
  if (value.is_array()) {
    if (value.size() > names.size()) {
      return fail(ErrorCode::kInvalidArgument,
                  fmt::format("invalid length {}, expected {} with {} elements", value.size(), expecting,
                              names.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) fields.found_[i] = &value[i];
    return fields;
  }
  return type_error(value, expecting);
}

tl::unexpected<Error> RecordFields::missing(std::size_t index) const {
  return fail(ErrorCode::kInvalidArgument, "missing field `", names_[index], "`");
}

}  // namespace lm::json
