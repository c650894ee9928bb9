// Names a record field by its name in the record's field table, checked while compiling: a name
// that is not in the table does not compile, and a field added to the table cannot move another.
//
//   static constexpr std::string_view kFields[] = {"offset", "length"};
//   LM_TRY_ASSIGN(auto f, json::RecordFields::locate(v, "struct ReadRange", kFields));
//   LM_TRY_ASSIGN(out.offset, f.required(field_of(kFields, "offset"), json::read_u64));
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lm::app {

consteval std::size_t field_of(std::span<const std::string_view> names, std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  throw "no such field in the record's table"; // not a constant expression: a compile error
}

} // namespace lm::app
