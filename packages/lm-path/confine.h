// Confinement of a relative path beneath a root folder: the root's normalised text (from which
// the paired root's fingerprint is computed) and the segment-by-segment walk that refuses every
// link leading out of the root. Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "lm-path/components.h"
#include "lm-path/confinement_error.h"
#include "lm-path/fs_probe.h"
#include "lm-path/held_root.h"
#include "lm-path/normalize.h"

namespace lm::path {

template <class T> using Confined = tl::expected<T, ConfinementError>;

// Where a confined path leads, both as the callers open it and as they name it.
struct ConfinedPath {
  std::string root;     // the root it was resolved beneath: canonical, or the held root's path
  std::string absolute; // the path itself, within `root`
  std::string relative; // the same beneath `root`, names joined by "/"; "" for the root itself
};

// The normalised root text of `root` after canonicalising it through `probe`. Refusals carry
// segment "<root>", reason canonicalize_error and as detail the failure's name or
// "non_absolute_root". Does not test that the root is a directory.
[[nodiscard]] Confined<std::string> check_root(const FsProbe& probe, const std::string& root);

// The absolute path that `relative` names beneath `root`. The text checks run first (nothing is
// asked of the file system before they pass); then the root is canonicalised and must be an
// absolute directory ("non_absolute_root", "root_not_dir"); then each segment is added in turn:
// a link is canonicalised and must stay within the root (symlink_escape), an existing entry is
// canonicalised, a missing one is appended as written; the path must stay within the root
// (outside_root); a failed canonicalisation is canonicalize_error with the failure's name. The
// segments are looked at through the probe's walk (FsProbe::walk), which keeps its place, so a
// segment costs the same at any depth. The result is in the probe's canonical form for its
// existing part, not lowercased, given also beneath the canonical root.
[[nodiscard]] Confined<ConfinedPath> confine_path(const FsProbe& probe, const std::string& root,
                                                  std::string_view relative);

// The walk of confine_path without its text checks, for callers that vetted the text by rules
// of their own: `segments` are names joined by "/" (none empty, "." or ".."), or "" for the
// root itself, which then yields the canonical root.
[[nodiscard]] Confined<ConfinedPath> confine_segments(const FsProbe& probe, const std::string& root,
                                                      std::string_view segments);

// confine_path beneath a root held open since it was bound. The root's path is not resolved
// again: it must still name the held folder without a link on the way, else segment "<root>",
// reason canonicalize_error and detail kRootReplaced (or the failure's name, "ENOENT" for a
// root that is gone). The segments are then looked at through descriptors beneath the held
// folder (RealFsProbe::walk_held), with the same outcomes as confine_path; the result is the
// root's path joined with the resolved segments, and those segments, for the caller to open
// beneath the held folder.
[[nodiscard]] Confined<ConfinedPath> confine_held(const RealFsProbe& probe, const HeldRoot& root,
                                                  std::string_view relative);

// confine_held without the text checks, as confine_segments.
[[nodiscard]] Confined<ConfinedPath>
confine_held_segments(const RealFsProbe& probe, const HeldRoot& root, std::string_view segments);

// The held root's refusal when its path no longer names it (see confine_held), or nullopt.
std::optional<ConfinementError> held_root_error(const HeldRoot& root);

} // namespace lm::path
