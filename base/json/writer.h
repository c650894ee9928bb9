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
//   w.field<"id">(id);                    // a name fixed in code, checked and quoted while
//   compiling w.field<"kind", "tool_use">();        // a name and text fixed in code, the same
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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json/json.h"

namespace lm::json {

// Whether a byte of a text fixed in code is written as it is.
constexpr bool is_plain_ascii(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && u != '"' && u != '\\';
}

// A member name fixed in code, checked and quoted while compiling (see Writer::field<Name>).
template <std::size_t N> struct Name {
  // NOLINTNEXTLINE(google-explicit-constructor): made from the literal in the template argument
  consteval Name(const char (&name)[N]) {
    quoted[0] = ',';
    quoted[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (!is_plain_ascii(name[i])) throw "a name written in code holds plain ASCII only";
      quoted[i + 2] = name[i];
    }
    quoted[N + 1] = '"';
    quoted[N + 2] = ':';
  }
  // The name as a member's opening, with the comma that separates it from the member before.
  std::string_view text(bool comma) const {
    return comma ? std::string_view(quoted, N + 3) : std::string_view(quoted + 1, N + 2);
  }
  char quoted[N + 3] = {}; // ,"name":
};

// A text value fixed in code, checked and quoted while compiling (see Writer::field<Name, Text>).
template <std::size_t N> struct Text {
  // NOLINTNEXTLINE(google-explicit-constructor): made from the literal in the template argument
  consteval Text(const char (&text)[N]) {
    quoted[0] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (!is_plain_ascii(text[i])) throw "a text written in code holds plain ASCII only";
      quoted[i + 1] = text[i];
    }
    quoted[N] = '"';
  }
  std::string_view text() const { return {quoted, N + 1}; }
  char quoted[N + 1] = {}; // "text"
};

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
  // The same for a name fixed in code, written as quoted while compiling:
  // `w.field<"kind">("tool_use")`.
  template <Name name, class T> Writer& field(const T& v) {
    key<name>();
    return value(v);
  }
  // A member whose name and text value are both fixed in code: `w.field<"kind", "tool_use">()`.
  template <Name name, Text value> Writer& field() {
    key<name>();
    out_.append(value.text());
    after_key_ = false;
    return *this;
  }
  template <Name name> Writer& key() {
    out_.append(name.text(!first_)); // a key never follows a key
    first_ = false;
    after_key_ = true;
    return *this;
  }

  // A member written only when `v` holds a value.
  template <class T> Writer& optional_field(std::string_view name, const std::optional<T>& v) {
    if (v.has_value()) field(name, *v);
    return *this;
  }
  template <Name name, class T> Writer& optional_field(const std::optional<T>& v) {
    if (v.has_value()) field<name>(*v);
    return *this;
  }

private:
  Writer& open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
    return *this;
  }
  Writer& close(char bracket) {
    out_.push_back(bracket);
    // The closed container was a value of the level around it.
    first_ = false;
    after_key_ = false;
    return *this;
  }
  void separate() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_.push_back(',');
    }
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;      // nothing written yet at this level
  bool after_key_ = false; // a key was written; its value follows without a comma
};

// `text` as a JSON string literal appended to `out` (the writer's string form).
void append_quoted(std::string& out, std::string_view text);

} // namespace lm::json
