#include "lm-relay/mapping_rules.h"

#include <utility>

#include "base/unicode.h"
#include "loamstead-pty-core/output_record.h"
#include "loamstead-pty-core/redact.h"

namespace lm::relay::mapping {

std::optional<std::string> effective_role(std::optional<std::string> role, std::string_view kind) {
  if (role) return role;
  for (const KindRole& k : kRoleOfKind) {
    if (k.kind == kind) return std::string(k.role);
  }
  return std::nullopt;
}

bool is_quiet(const std::optional<std::string>& role) {
  return role && is_one_of(kQuietRoles, *role);
}

std::string_view trim(std::string_view text) {
  static const std::array<bool, 128> kAsciiSpace = [] {
    std::array<bool, 128> table{};
    for (char32_t c = 0; c < 128; ++c) table[c] = unicode::is_white_space(c);
    return table;
  }();
  if (!text.empty()) {
    const auto first = static_cast<unsigned char>(text.front());
    const auto last = static_cast<unsigned char>(text.back());
    if (first < 0x80 && last < 0x80 && !kAsciiSpace[first] && !kAsciiSpace[last]) return text;
  }
  return unicode::trim_white_space(text);
}

bool is_blank(std::string_view text) {
  return trim(text).empty();
}

std::string outgoing(std::string text) {
  pty_core::Redaction r = pty_core::redact_text_changes(text);
  if (!r.kinds.empty()) text = std::move(r.text);
  if (text.size() > pty_core::kMaxRecordTextBytes)
    text.resize(unicode::cut_at_char_boundary(text, pty_core::kMaxRecordTextBytes).size());
  return text;
}

} // namespace lm::relay::mapping
