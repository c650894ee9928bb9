#include "lm-path/confine.h"

namespace lm::path {
namespace {

bool is_absolute(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

Confined<std::string> canonical_root(const FsProbe& probe, const std::string& root) {
  Canonical canonical = probe.canonicalize(root);
  if (!canonical) return tl::unexpected(root_error(canonical.error()));
  if (!is_absolute(*canonical)) return tl::unexpected(root_error("non_absolute_root"));
  return *canonical;
}

ConfinementError at_segment(std::string_view segment, FailureReason reason,
                            std::optional<std::string> detail = std::nullopt) {
  return {std::string(segment), std::move(detail), reason};
}

} // namespace

Confined<std::string> check_root(const FsProbe& probe, const std::string& root) {
  auto canonical = canonical_root(probe, root);
  LM_TRY(canonical);
  return normalized_root_text(*canonical);
}

Confined<std::string> confine_path(const FsProbe& probe, const std::string& root,
                                   std::string_view relative) {
  auto nfc = normalize_segments(relative);
  LM_TRY(nfc);
  return confine_segments(probe, root, *nfc);
}

Confined<std::string> confine_segments(const FsProbe& probe, const std::string& root,
                                       std::string_view segments) {
  auto root_path = canonical_root(probe, root);
  LM_TRY(root_path);
  if (!probe.is_dir(*root_path)) return tl::unexpected(root_error("root_not_dir"));

  std::string current = *root_path;
  if (segments.empty()) return current;
  std::string_view rest = segments;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    std::string candidate = join_path(current, segment);
    if (probe.is_symlink(candidate)) {
      Canonical target = probe.canonicalize(candidate);
      if (!target)
        return tl::unexpected(
            at_segment(segment, FailureReason::kCanonicalizeError, target.error()));
      if (!is_within_root(*target, *root_path))
        return tl::unexpected(at_segment(segment, FailureReason::kSymlinkEscape));
      current = std::move(*target);
    } else if (probe.exists(candidate)) {
      Canonical found = probe.canonicalize(candidate);
      if (!found)
        return tl::unexpected(
            at_segment(segment, FailureReason::kCanonicalizeError, found.error()));
      current = std::move(*found);
    } else {
      current = std::move(candidate);
    }
    if (!is_within_root(current, *root_path))
      return tl::unexpected(at_segment(segment, FailureReason::kOutsideRoot));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return current;
}

} // namespace lm::path
