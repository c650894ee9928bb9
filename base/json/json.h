// The JSON layer shared by every area: two reading modes, typed readers and compact writers.
//
// Strict mode (page arguments, API replies, stored records) keeps every object member in text
// order, duplicates included, so a record reader can refuse a field named twice. Relay mode (relay
// messages and tool output) keeps the last of repeated keys. Both refuse 128 levels of nesting,
// invalid UTF-8, a raw NUL byte anywhere and anything but white space around the one value (a
// leading byte-order mark included), and accept exactly the same texts.
//
// Records built in code are written with json::Writer (base/json/writer.h); write() below is for
// documents that were read or are passed through.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lm::json {

// A document read in strict mode: members in text order, repeated keys kept (find() sees the
// first). Also the type to build records whose members are written in declaration order.
using Value = nlohmann::ordered_json;
// A generic value: object members kept in byte order of their keys; repeated keys keep the last.
using Generic = nlohmann::json;

// Nesting of this many arrays/objects is refused (127 is the deepest accepted).
inline constexpr std::size_t kMaxDepth = 128;

// Strict reading. Errors (kInvalidArgument) name the fault and its byte offset.
[[nodiscard]] Result<Value> parse_strict(std::string_view text);
// Relay reading: the last of repeated keys wins.
[[nodiscard]] Result<Generic> parse_relaxed(std::string_view text);

// Whether both readers would accept `text`, found in one pass that builds nothing: no value, no
// copy of a string. For checking a large text that is passed on as it is.
[[nodiscard]] bool is_valid(std::string_view text);

// Compact writing. Invalid UTF-8 in strings is replaced by U+FFFD instead of failing.
std::string write(const Value& value);
std::string write(const Generic& value);

// A strict document as a generic value (members re-sorted by key; the last duplicate wins).
Generic to_generic(const Value& value);

// A JSON string literal of `text` (for plain-text error values).
std::string quote(std::string_view text);

// Either document: the typed readers, RecordFields and json::RecordTable read both alike, with
// the same texts.
template <class D>
concept Document = std::same_as<D, Value> || std::same_as<D, Generic>;

// How the readers describe a value that has the wrong type: `string "abc"`, `integer `-1``,
// `floating point `5.0``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Value& value);
std::string describe(const Generic& value);

// Typed readers, one object each so that a record table can name one for either document. The
// error text is the reader's own ("invalid type: string \"x\", expected u32").
struct ReadText {
  template <Document D> [[nodiscard]] Result<std::string> operator()(const D& value) const;
};
struct ReadBool {
  template <Document D> [[nodiscard]] Result<bool> operator()(const D& value) const;
};
// A JSON number without sign, fraction or exponent: 0..4294967295 (ReadU32), 0..2^64-1 (ReadU64).
// A relaxed document reads an integer by its value, so `-0` is 0 there; a strict one refuses it.
struct ReadU32 {
  template <Document D> [[nodiscard]] Result<std::uint32_t> operator()(const D& value) const;
};
struct ReadU64 {
  template <Document D> [[nodiscard]] Result<std::uint64_t> operator()(const D& value) const;
};
// Any JSON value, unchanged.
struct ReadAny {
  template <Document D> [[nodiscard]] Result<D> operator()(const D& value) const;
};
inline constexpr ReadText read_text{};
inline constexpr ReadBool read_bool{};
inline constexpr ReadU32 read_u32{};
inline constexpr ReadU64 read_u64{};
inline constexpr ReadAny read_any{};

// One field of a record, by name. Made with field() against the record's field table, which does
// not compile for a name the table does not hold; the readers of RecordFields take it, so the
// fields of a record are found by name, and adding a field to the table moves no other.
class Field {
public:
  constexpr std::string_view name() const { return name_; }

private:
  friend consteval Field field(std::span<const std::string_view> names, std::string_view name);
  constexpr explicit Field(std::string_view name) : name_(name) {}

  std::string_view name_;
};

// The field `name` of the record whose table is `names`; checked while compiling.
consteval Field field(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return Field(n);
  }
  throw "no such field in the record's table"; // not a constant expression: a compile error
}

// Locates the fields of a record in a JSON object (by exact name, unknown members skipped, a
// member named twice is an error) or in a JSON array (field values in declaration order).
// RecordFields reads a strict document, RelaxedRecordFields a relaxed one (whose keys are unique).
//
//   static constexpr std::string_view kFields[] = {"offset", "length"};
//   LM_TRY_ASSIGN(auto f, RecordFields::locate(v, "struct ReadRange", kFields));
//   LM_TRY_ASSIGN(out.offset, f.defaulted(field(kFields, "offset"), read_u64, 0));
//   LM_TRY_ASSIGN(out.length, f.optional(field(kFields, "length"), read_u64));
template <Document D> class BasicRecordFields {
public:
  // `names` is the record's field table in declaration order; its texts must outlive the result
  // (a static table). `expecting` is the record's description in type errors ("struct
  // ReadRange"). An array may leave out trailing fields (they count as absent) but may not hold
  // more elements than fields.
  [[nodiscard]] static Result<BasicRecordFields> locate(const D& value, std::string_view expecting,
                                                        std::span<const std::string_view> names);

  // The value of `field`, or nullptr when absent (or not a field of this record).
  const D* get(Field field) const {
    const Located* slot = find(field);
    return slot != nullptr ? slot->value : nullptr;
  }

  // A required field: "missing field `name`" when absent.
  template <class Reader>
  auto required(Field field, Reader&& reader) const -> decltype(reader(std::declval<const D&>())) {
    LM_TRY_ASSIGN(const Located* slot, slot_of(field));
    if (slot->value == nullptr) return missing(field);
    return reader(*slot->value);
  }

  // An optional field: absent or null gives std::nullopt.
  template <class Reader>
  [[nodiscard]] auto optional(Field field, Reader&& reader) const
      -> Result<std::optional<typename decltype(reader(std::declval<const D&>()))::value_type>> {
    using T = typename decltype(reader(std::declval<const D&>()))::value_type;
    LM_TRY_ASSIGN(const Located* slot, slot_of(field));
    if (slot->value == nullptr || slot->value->is_null()) return std::optional<T>{};
    auto r = reader(*slot->value);
    if (!r) return tl::unexpected<Error>(std::move(r).error());
    return std::optional<T>{std::move(*r)};
  }

  // A field with a default when absent (null is read by the reader, as the wire format demands).
  template <class Reader, class T>
  auto defaulted(Field field, Reader&& reader, T fallback) const
      -> decltype(reader(std::declval<const D&>())) {
    LM_TRY_ASSIGN(const Located* slot, slot_of(field));
    if (slot->value == nullptr) return fallback;
    return reader(*slot->value);
  }

private:
  struct Located {
    std::string_view name;
    const D* value = nullptr; // nullptr: absent
  };

  const Located* find(Field field) const;
  // The field's slot; an internal error for a field of another record's table.
  [[nodiscard]] Result<const Located*> slot_of(Field field) const;
  static tl::unexpected<Error> missing(Field field);

  std::vector<Located> fields_; // in the table's (declaration) order
};

extern template class BasicRecordFields<Value>;
extern template class BasicRecordFields<Generic>;
using RecordFields = BasicRecordFields<Value>;
using RelaxedRecordFields = BasicRecordFields<Generic>;

// A list of records: a JSON array whose elements are read by `reader`.
template <Document D, class Reader>
[[nodiscard]] auto read_list(const D& value, Reader&& reader)
    -> Result<std::vector<typename decltype(reader(std::declval<const D&>()))::value_type>> {
  using T = typename decltype(reader(std::declval<const D&>()))::value_type;
  if (!value.is_array()) {
    return fail(ErrorCode::kInvalidArgument, "invalid type: ", describe(value),
                ", expected a sequence");
  }
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    auto r = reader(element);
    if (!r) return tl::unexpected<Error>(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

} // namespace lm::json
