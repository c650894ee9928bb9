// The two JSON forms of the records kept and exchanged by the remote-desktop identity and API:
// an object of named fields, or an array of the field values in declaration order whose length
// the record fixes. Sits on json::RecordFields (exact names, unknown members skipped, a field
// named twice refused).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::rdp_crypto {

// Locates the fields of `value`. An array must hold from `min_array` to names.size() values;
// otherwise "invalid length N, expected <record> with <names.size()> elements" ("1 element" in
// the singular). Any other JSON type: "invalid type: ..., expected <record>".
[[nodiscard]] Result<json::RecordFields> locate_record(const json::Value& value,
                                                       std::string_view record,
                                                       std::span<const std::string_view> names,
                                                       std::size_t min_array);

// The same with every field required in the array form.
[[nodiscard]] inline Result<json::RecordFields>
locate_record(const json::Value& value, std::string_view record,
              std::span<const std::string_view> names) {
  return locate_record(value, record, names, names.size());
}

} // namespace lm::rdp_crypto
