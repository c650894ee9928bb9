#include "loamstead-rdp-crypto/record_forms.h"

#include <fmt/format.h>

namespace lm::rdp_crypto {

Result<json::RecordFields> locate_record(const json::Value& value, std::string_view record,
                                         std::span<const std::string_view> names,
                                         std::size_t min_array) {
  if (value.is_array() && (value.size() < min_array || value.size() > names.size())) {
    return fail(ErrorCode::kInvalidArgument,
                fmt::format("invalid length {}, expected {} with {} element{}", value.size(),
                            record, names.size(), names.size() == 1 ? "" : "s"));
  }
  return json::RecordFields::locate(value, record, names);
}

} // namespace lm::rdp_crypto
