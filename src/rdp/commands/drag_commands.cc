#include "src/rdp/commands/drag_commands.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "src/rdp/commands/arg_rules.h"

namespace lm::rdp {
namespace {

constexpr std::string_view kLogTarget = "loamstead_app_lib::rdp::commands";
constexpr std::size_t kMaxFileIdBytes = 256;
constexpr std::size_t kMaxFileNameBytes = 512;
constexpr std::size_t kMaxMimeBytes = 255;

bool is_mime_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '+' || c == '-' || c == '.' || c == '/' || c == ';' || c == '=' || c == '_';
}

[[nodiscard]] RdpResult<void> check_entry(const DraggedFileInfo& entry) {
  if (!is_valid_rdp_id(entry.file_id, kMaxFileIdBytes)) {
    return session_failure(fmt::format("invalid file_id: len={}", entry.file_id.size()));
  }
  const std::string& name = entry.name;
  if (name.empty() || name.size() > kMaxFileNameBytes) {
    return session_failure(fmt::format("invalid file name: len={}", name.size()));
  }
  if (entry.mime) {
    if (entry.mime->size() > kMaxMimeBytes) {
      return session_failure(fmt::format("invalid mime type: len={}", entry.mime->size()));
    }
    for (char c : *entry.mime) {
      if (!is_mime_byte(static_cast<unsigned char>(c)))
        return session_failure("mime type contains disallowed characters");
    }
  }
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return session_failure("rejected file name containing path separators: " + quoted_text(name));
  }
  std::size_t pos = 0;
  while (pos < name.size()) {
    auto cp = unicode::decode_utf8(name, pos);
    if (!cp) break; // page arguments are valid UTF-8
    if (unicode::is_control(*cp)) return session_failure("file name contains control characters");
    if (unicode::is_bidi_or_format(*cp))
      return session_failure("file name contains bidi / formatting characters");
  }
  return {};
}

} // namespace

RdpResult<void> viewer_start_native_drag(std::string_view drag_id,
                                         const std::vector<DraggedFileInfo>& manifest) {
  if (auto ok = check_rdp_id("drag_id", drag_id); !ok) return ok;
  if (manifest.empty())
    return session_failure("empty drag manifest \u2014 at least one file is required");
  if (manifest.size() > kMaxDragManifestEntries) {
    return session_failure(
        fmt::format("drag manifest too large: {} files (max 4096)", manifest.size()));
  }
  for (const auto& entry : manifest) {
    if (auto ok = check_entry(entry); !ok) return ok;
  }
  log::info(
      kLogTarget,
      {{"message", fmt::format("rdp_viewer_start_native_drag: drag_id={} files={} (stub \u2014 "
                               "native drag origination lands in M6.2)",
                               drag_id, manifest.size())}});
  return {};
}

RdpResult<void> viewer_end_native_drag(std::string_view drag_id, std::string_view outcome) {
  if (auto ok = check_rdp_id("drag_id", drag_id); !ok) return ok;
  if (outcome != "dropped" && outcome != "cancelled") {
    return session_failure(
        fmt::format("invalid outcome '{}' \u2014 expected 'dropped' or 'cancelled'", outcome));
  }
  log::info(kLogTarget,
            {{"message", fmt::format("rdp_viewer_end_native_drag: drag_id={} outcome={} (stub)",
                                     drag_id, outcome)}});
  return {};
}

} // namespace lm::rdp
