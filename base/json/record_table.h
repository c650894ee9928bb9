// Record readers as tables: one row per field gives its wire name once, with the member it fills,
// the reader of its value and what its absence means; one loop reads every table, field by field
// in the table's order, through json::RecordFields.
//
//   constexpr json::RecordTable kReadRange{
//       "struct ReadRange",
//       json::defaulted("offset", &ReadRange::offset, json::read_u64),
//       json::optional("length", &ReadRange::length, json::read_u64),
//   };
//   Result<ReadRange> read_read_range(const json::Value& v) { return kReadRange.read(v); }
//
// A defaulted row may name its own value for an absent field where that is not the member's
// initial value: json::defaulted("v", &Stored::v, json::read_u32, 1) for a record whose new
// copies start at version 2 while a stored one without `v` is version 1.
//
// A table reads a strict document (json::Value) or a relaxed one (json::Generic) alike; its rows'
// readers then take that document (the typed readers of json.h take both).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::json {

// What a field's absence means.
enum class Presence {
  kRequired,  // absent: "missing field `name`"
  kOptional,  // absent or null: the member (a std::optional) stays empty
  kDefaulted, // absent: the member keeps the value the record starts with, or takes the row's
              // own fallback; null is read
};

namespace internal {
template <class Reader, class D>
using read_value_t = typename std::invoke_result_t<const Reader&, const D&>::value_type;
template <class T> inline constexpr bool kIsOptional = false;
template <class T> inline constexpr bool kIsOptional<std::optional<T>> = true;
// The fallback of a defaulted row that names none: the member's initial value serves.
struct InitialValue {};
} // namespace internal

// One row of a record's table. Made by required(), optional() or defaulted() below.
template <class Record, class Member, class Reader, Presence P,
          class Fallback = internal::InitialValue>
struct RecordField {
  static_assert(P != Presence::kOptional || internal::kIsOptional<Member>,
                "an optional field fills a std::optional member");

  std::string_view name;
  Member Record::*member;
  Reader reader;
  // A defaulted row's value for an absent field, when it names one (a Member).
  Fallback fallback;
};

// A field that must be present.
template <class Record, class Member, class Reader>
constexpr RecordField<Record, Member, Reader, Presence::kRequired>
required(std::string_view name, Member Record::*member, Reader reader) {
  return {name, member, reader, {}};
}

// A field that may be absent or null; the member is a std::optional of the reader's value.
template <class Record, class Member, class Reader>
constexpr RecordField<Record, Member, Reader, Presence::kOptional>
optional(std::string_view name, Member Record::*member, Reader reader) {
  return {name, member, reader, {}};
}

// A field that may be absent, the member then keeping its initial value (its default member
// initializer).
template <class Record, class Member, class Reader>
constexpr RecordField<Record, Member, Reader, Presence::kDefaulted>
defaulted(std::string_view name, Member Record::*member, Reader reader) {
  return {name, member, reader, {}};
}

// A field that may be absent, the member then taking `fallback` rather than its initial value.
// The table holds the value, so it is a constant (a number, a flag, an enumerator).
template <class Record, class Member, class Reader>
constexpr RecordField<Record, Member, Reader, Presence::kDefaulted, Member>
defaulted(std::string_view name, Member Record::*member, Reader reader,
          std::type_identity_t<Member> fallback) {
  return {name, member, reader, fallback};
}

// The table of one record: its description in type errors ("struct ReadRange") and its rows in
// declaration order, which is also the order of the array form. Built while compiling (a name
// given twice does not compile); hold it in a constexpr variable.
template <class Record, class... Rows> class RecordTable {
public:
  static constexpr std::size_t kFieldCount = sizeof...(Rows);

  consteval RecordTable(std::string_view expecting, Rows... rows)
      : expecting_(expecting), rows_(rows...), names_{rows.name...},
        fields_(fields_of(names_, std::index_sequence_for<Rows...>{})) {
    for (std::size_t i = 0; i < kFieldCount; ++i) {
      for (std::size_t j = i + 1; j < kFieldCount; ++j) {
        if (names_[i] == names_[j]) throw "a field is named twice in the record's table";
      }
    }
  }

  constexpr std::string_view expecting() const { return expecting_; }
  // The field names in declaration order, for locating the record (RecordFields::locate or a
  // locator of the same shape).
  constexpr std::span<const std::string_view> names() const { return names_; }

  // Reads the record in either JSON form as RecordFields::locate finds its fields, from a strict
  // document or a relaxed one (every row's reader then takes that document).
  template <Document D> [[nodiscard]] Result<Record> read(const D& value) const {
    LM_TRY_ASSIGN(BasicRecordFields<D> located,
                  BasicRecordFields<D>::locate(value, expecting_, names_));
    return read_fields(located);
  }

  // Reads the fields of a record located against names(), in the table's order: the first
  // missing or mistyped field is the error, and the reader's error is passed on unchanged.
  template <Document D>
  [[nodiscard]] Result<Record> read_fields(const BasicRecordFields<D>& located) const {
    Record out{};
    LM_TRY(fill_all(located, out, std::index_sequence_for<Rows...>{}));
    return out;
  }

private:
  template <std::size_t... I>
  static consteval std::array<Field, kFieldCount>
  fields_of(const std::array<std::string_view, kFieldCount>& names,
            std::index_sequence<I...> /*indices*/) {
    return {field(names, names[I])...};
  }

  template <Document D, std::size_t... I>
  [[nodiscard]] Result<void> fill_all(const BasicRecordFields<D>& located, Record& out,
                                      std::index_sequence<I...> /*indices*/) const {
    Result<void> filled;
    // Stops at the first failure: && evaluates left to right and short-circuits.
    static_cast<void>(((filled = fill(std::get<I>(rows_), fields_[I], located, out)) && ...));
    return filled;
  }

  template <Document D, class Member, class Reader, Presence P, class Fallback>
  [[nodiscard]] static Result<void>
  fill(const RecordField<Record, Member, Reader, P, Fallback>& row, Field field,
       const BasicRecordFields<D>& located, Record& out) {
    using Read = internal::read_value_t<Reader, D>;
    static_assert(
        std::is_assignable_v<
            Member&, std::conditional_t<P == Presence::kOptional, std::optional<Read>, Read>>,
        "the reader's value does not fit the member");
    Member& member = out.*row.member;
    if constexpr (P == Presence::kRequired) {
      LM_TRY_ASSIGN(member, located.required(field, row.reader));
    } else if constexpr (P == Presence::kOptional) {
      LM_TRY_ASSIGN(member, located.optional(field, row.reader));
    } else if constexpr (std::is_same_v<Fallback, internal::InitialValue>) {
      LM_TRY_ASSIGN(member, located.defaulted(field, row.reader, member));
    } else {
      LM_TRY_ASSIGN(member, located.defaulted(field, row.reader, row.fallback));
    }
    return {};
  }

  std::string_view expecting_;
  std::tuple<Rows...> rows_;
  std::array<std::string_view, kFieldCount> names_;
  std::array<Field, kFieldCount> fields_;
};

template <class Record, class... Members, class... Readers, Presence... Ps, class... Fallbacks>
RecordTable(std::string_view, RecordField<Record, Members, Readers, Ps, Fallbacks>...)
    -> RecordTable<Record, RecordField<Record, Members, Readers, Ps, Fallbacks>...>;

} // namespace lm::json
