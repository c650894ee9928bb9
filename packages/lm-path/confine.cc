#include "lm-path/confine.h"

#include <memory>

namespace lm::path {
namespace {

bool is_absolute(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

[[nodiscard]] Confined<std::string> canonical_root(const FsProbe& probe, const std::string& root) {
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

Confined<ConfinedPath> confine_path(const FsProbe& probe, const std::string& root,
                                    std::string_view relative) {
  auto nfc = normalize_segments(relative);
  LM_TRY(nfc);
  return confine_segments(probe, root, *nfc);
}

namespace {

// The root itself, as a confined path.
ConfinedPath the_root(const std::string& root_path) {
  return {root_path, root_path, std::string()};
}

// The segments added one by one to the canonical root `root_path`, each looked at through `walk`.
[[nodiscard]] Confined<ConfinedPath> walk_segments(FsWalk& walk, const std::string& root_path,
                                                   std::string_view segments) {
  if (segments.empty()) return the_root(root_path);
  std::string current = root_path;
  // The walk keeps its place between segments, so a segment costs the same at any depth; the
  // path grows in place and is compared with the root only where a canonical form replaced it.
  std::string_view rest = segments;
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (!current.empty() && current.back() != '/') current.push_back('/');
    current.append(segment);
    WalkStep found = walk.step(current, segment, last);
    if (found.canonical) {
      if (!*found.canonical)
        return tl::unexpected(
            at_segment(segment, FailureReason::kCanonicalizeError, found.canonical->error()));
      auto beneath = relative_beneath(**found.canonical, root_path);
      if (!beneath)
        return tl::unexpected(at_segment(segment, found.kind == WalkStep::Kind::kLink
                                                      ? FailureReason::kSymlinkEscape
                                                      : FailureReason::kOutsideRoot));
      // The canonical text may spell the place with repeated or trailing separators; the walk
      // goes on from the root joined with the part beneath it, the one spelling it answers.
      current = beneath->empty() ? root_path : join_path(root_path, *beneath);
    } else if (segment == "..") {
      // A name appended to a path within the root stays within it; a parent step would not.
      return tl::unexpected(at_segment(segment, FailureReason::kOutsideRoot));
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  // Every step above kept the path within the root, so it always has a part beneath it.
  auto relative = relative_beneath(current, root_path);
  if (!relative) return tl::unexpected(at_segment(segments, FailureReason::kOutsideRoot));
  return ConfinedPath{root_path, std::move(current), std::move(*relative)};
}

} // namespace

Confined<ConfinedPath> confine_segments(const FsProbe& probe, const std::string& root,
                                        std::string_view segments) {
  auto root_path = canonical_root(probe, root);
  LM_TRY(root_path);
  if (!probe.is_dir(*root_path)) return tl::unexpected(root_error("root_not_dir"));
  if (segments.empty()) return the_root(*root_path);
  std::unique_ptr<FsWalk> walk = probe.walk(*root_path);
  return walk_segments(*walk, *root_path, segments);
}

std::optional<ConfinementError> held_root_error(const HeldRoot& root) {
  std::optional<std::string> detail = root.moved_or_replaced();
  if (!detail) return std::nullopt;
  return root_error(*detail);
}

Confined<ConfinedPath> confine_held(const RealFsProbe& probe, const HeldRoot& root,
                                    std::string_view relative) {
  auto nfc = normalize_segments(relative);
  LM_TRY(nfc);
  return confine_held_segments(probe, root, *nfc);
}

Confined<ConfinedPath> confine_held_segments(const RealFsProbe& probe, const HeldRoot& root,
                                             std::string_view segments) {
  if (auto refused = held_root_error(root)) return tl::unexpected(std::move(*refused));
  if (segments.empty()) return the_root(root.path());
  std::unique_ptr<FsWalk> walk = probe.walk_held(root.fd());
  return walk_segments(*walk, root.path(), segments);
}

} // namespace lm::path
