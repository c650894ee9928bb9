#include "src/rdp/commands/arg_rules.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/debug_quote.h"
#include "base/unicode.h"

namespace lm::rdp {
namespace {

bool is_id_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that would hide, reorder or disguise a shown name.
constexpr Range kDropped[] = {
    {0x0000, 0x001F}, {0x007F, 0x009F}, {0x0300, 0x036F}, {0x061C, 0x061C}, {0x1AB0, 0x1AFF},
    {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
};

bool is_dropped(char32_t cp) {
  return std::ranges::any_of(kDropped,
                             [cp](const auto& r) { return cp >= r.first && cp <= r.last; });
}

} // namespace

bool is_valid_rdp_id(std::string_view id, std::size_t max_bytes) {
  if (id.empty() || id.size() > max_bytes) return false;
  return std::ranges::all_of(id, [](char c) { return is_id_byte(static_cast<unsigned char>(c)); });
}

RdpResult<void> check_rdp_id(std::string_view name, std::string_view id, bool with_allowed_suffix) {
  if (is_valid_rdp_id(id)) return {};
  return session_failure(
      fmt::format("invalid {}: len={}{}", name, id.size(),
                  with_allowed_suffix ? " (allowed: [A-Za-z0-9_-]{1,128})" : ""));
}

RdpResult<void> check_max_len(std::string_view name, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return {};
  return session_failure(fmt::format("{} exceeds max length ({} > {})", name, text.size(), limit));
}

RdpResult<void> check_json_arg_size(std::string_view name, const json::Value& value,
                                    std::size_t limit) {
  const std::size_t size = json::write(json::to_generic(value)).size();
  if (size <= limit) return {};
  return session_failure(fmt::format("{} JSON exceeds max size ({} > {})", name, size, limit));
}

std::string quoted_text(std::string_view text) {
  return debug_quoted(text, QuoteEscapes::kControlsAndFormat);
}

std::string clean_display_text(std::string_view text, std::size_t max_chars) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  std::size_t pos = 0;
  while (pos < text.size() && kept < max_chars) {
    const std::size_t start = pos;
    auto cp = unicode::decode_utf8(text, pos);
    if (!cp) {
      ++pos; // an invalid byte is never shown
      continue;
    }
    if (is_dropped(*cp)) continue;
    out.append(text.substr(start, pos - start));
    ++kept;
  }
  if (unicode::is_blank(out)) return std::string(kDisplayTextFallback);
  return out;
}

} // namespace lm::rdp
