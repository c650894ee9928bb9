// The two JSON forms of the records kept and exchanged by the remote-desktop identity and API:
// an object of named fields, or an array of the field values in declaration order whose length
// the record fixes. Sits on json::RecordFields (exact names, unknown members skipped, a field
// named twice refused).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/json/json.h"
#include "base/json/record_table.h"
#include "base/result.h"

namespace lm::rdp_crypto {

// Locates the fields of `value`. An array must hold from `min_array` to names.size() values;
// otherwise "invalid length N, expected <record> with <names.size()> elements" ("1 element" in
// the singular). Any other JSON type: "invalid type: ..., expected <record>".
[[nodiscard]] Result<json::RecordFields> locate_record(const json::Value& value,
                                                       std::string_view record,
                                                       std::span<const std::string_view> names,
                                                       std::size_t min_array);

// Reads the record of `table` (a json::RecordTable) located as above: an array holds from
// `min_array` to all of its fields.
template <class Record, class... Rows>
[[nodiscard]] Result<Record> read_record(const json::Value& value,
                                         const json::RecordTable<Record, Rows...>& table,
                                         std::size_t min_array = sizeof...(Rows)) {
  LM_TRY_ASSIGN(json::RecordFields located,
                locate_record(value, table.expecting(), table.names(), min_array));
  return table.read_fields(located);
}

} // namespace lm::rdp_crypto
