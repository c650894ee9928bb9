// The one writer for JSON texts built in code: records in field order, compact, never throws.
//
// Members come out in the order they are written (declaration order of a record), with no white
// space. Strings that are not valid UTF-8 are written with each invalid sequence replaced by
// U+FFFD (the longest invalid prefix of a sequence counts as one), control characters escaped as
// \b \t \n \f \r or \u00xx, `"` and `\` escaped, every other byte copied. The bytes are the same
// as write(Value) produces for the same document, so texts written before stay byte-identical.
//
//   std::string out;
//   json::Writer w(out);                  // appends to `out` (no copy of the text is kept)
//   w.open_object();
//   w.field("version", b.version);        // unsigned/signed integers, bool, text, nullptr
//   w.field("label", maybe_label);        // std::optional: null when empty
//   w.optional_field("reason", reason);   // std::optional: member left out when empty
//   w.key("keys").open_array();           // a member whose value is built piece by piece
//   for (std::uint8_t k : bytes) w.value(k);
//   w.close_array();
//   w.field("extra", document);           // a json::Value or json::Generic, as write() writes it
//   w.key("value").raw_json(answer_text); // a value already written as JSON text, copied
//   w.close_object();
//
// Commas and colons are placed by the writer; the caller keeps opens and closes paired and writes
// one key before each value inside an object. A record type usually gets a
// `void write_json(json::Writer&, const Record&)` that other records call for nested members:
// `w.key("bundle"); write_json(w, id.bundle);`.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/json.h"

namespace lm::json {

class Writer {
public:
  explicit Writer(std::string& out) noexcept : out_(out) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& open_object() { return open('{'); }
  Writer& close_object() { return close('}'); }
  Writer& open_array() { return open('['); }
  Writer& close_array() { return close(']'); }

  // An object member's name; the next value written is its value.
  Writer& key(std::string_view name);

  Writer& text(std::string_view v);
  Writer& boolean(bool v);
  Writer& null();
  Writer& unsigned_number(std::uint64_t v);
  Writer& signed_number(std::int64_t v);
  // Shortest round-trip form, integral values with ".0"; NaN and infinities as null.
  Writer& float_number(double v);
  // A document as write() writes it.
  Writer& json(const Value& v);
  Writer& json(const Generic& v);
  // A value that is already JSON text (an answer written elsewhere), copied as it is. The caller
  // answers for it being exactly one JSON value.
  Writer& raw_json(std::string_view text);

  // Any of the above by type.
  template <class T> Writer& value(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      return boolean(v);
    } else if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
      return null();
    } else if constexpr (std::is_same_v<U, char>) {
      return text(std::string_view(&v, 1));
    } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
      return unsigned_number(v);
    } else if constexpr (std::is_integral_v<U>) {
      return signed_number(v);
    } else if constexpr (std::is_floating_point_v<U>) {
      return float_number(v);
    } else if constexpr (std::is_same_v<U, Value> || std::is_same_v<U, Generic>) {
      return json(v);
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return text(std::string_view(v));
    } else if constexpr (requires {
                           v.has_value();
                           *v;
                         }) {
      if (!v.has_value()) return null();
      return value(*v);
    } else {
      static_assert(sizeof(U) == 0, "json::Writer cannot write this type");
    }
  }

  // key(name) then value(v).
  template <class T> Writer& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  // A member written only when `v` holds a value.
  template <class T> Writer& optional_field(std::string_view name, const std::optional<T>& v) {
    if (v.has_value()) field(name, *v);
    return *this;
  }

private:
  Writer& open(char bracket);
  Writer& close(char bracket);
  void separate();

  std::string& out_;
  bool first_ = true;      // nothing written yet at this level
  bool after_key_ = false; // a key was written; its value follows without a comma
};

// `text` as a JSON string literal appended to `out` (the writer's string form).
void append_quoted(std::string& out, std::string_view text);

} // namespace lm::json
