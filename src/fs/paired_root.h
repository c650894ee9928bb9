// The paired root: the one local folder the page has bound, shared by the file commands, and
// the two ways every command reaches it (a snapshot of the binding, a path resolved inside it).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "lm-path/held_root.h"
#include "src/fs/fs_error.h"

namespace lm::fs {

struct PairedRoot {
  std::string canonical_root;   // the folder's canonical path at binding
  std::string root_fingerprint; // sha256_hex of its normalised root text
  std::string pairing_id;       // the page's identifier, stored as received
  // The folder, held open since binding: every command resolves its path beneath it.
  std::shared_ptr<const path::HeldRoot> held;

  Confinement confinement() const { return {root_fingerprint}; }
};

// A root for the canonical folder, opened now without following a link in any component of
// its path. Refusal: kConfinementViolation at "<root>" with reason canonicalize_error and the
// failure's name ("ENOENT") or "root_replaced" (a link on the way) as detail.
[[nodiscard]] FsResult<PairedRoot>
hold_paired_root(std::string canonical_root, std::string fingerprint, std::string pairing_id);

// Managed state: a read-write lock over the optional bound root, created empty. Readers hold
// the lock only to copy the root; the writer only to swap a new one in.
struct PairedRootState {
  std::shared_mutex lock;
  std::optional<PairedRoot> root;
};

// Replaces the bound root.
void store_paired_root(PairedRootState& state, PairedRoot root);

// A copy of the bound root (sharing its held folder), or kNoPairedRoot.
[[nodiscard]] FsResult<PairedRoot> read_paired_root(PairedRootState& state);

struct ResolvedTarget {
  std::string resolved; // absolute path beneath the root, canonical for its existing part
  std::string rel;      // the same beneath the root ("" for the root itself)
  PairedRoot paired_root;
};

// Resolves `rel_path` exactly as the page sent it beneath the bound root through the path rules,
// looking at its names beneath the held folder; a refusal is kConfinementViolation with its
// reason, and a root whose path no longer names the held folder (moved, replaced, exchanged
// for a link, or reached through one) is refused at "<root>" with "root_replaced" ("ENOENT"
// when nothing is there).
[[nodiscard]] FsResult<ResolvedTarget> resolve_in_paired_root(PairedRootState& state,
                                                              std::string_view rel_path);

// The bound root after checking that its path still names the held folder (refused as above).
[[nodiscard]] FsResult<PairedRoot> read_paired_root_in_place(PairedRootState& state);

} // namespace lm::fs
