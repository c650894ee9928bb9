// The paired root: the one local folder the page has bound, shared by the file commands, and
// the two ways every command reaches it (a snapshot of the binding, a path resolved inside it).
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "src/fs/fs_error.h"

namespace lm::fs {

struct PairedRoot {
  std::string canonical_root;   // the folder's canonical path at binding
  std::string root_fingerprint; // sha256_hex of its normalised root text
  std::string pairing_id;       // the page's identifier, stored as received

  Confinement confinement() const { return {root_fingerprint}; }
};

// Managed state: a read-write lock over the optional bound root, created empty. Readers hold
// the lock only to copy the root; the writer only to swap a new one in.
struct PairedRootState {
  std::shared_mutex lock;
  std::optional<PairedRoot> root;
};

// Replaces the bound root.
void store_paired_root(PairedRootState& state, PairedRoot root);

// A copy of the bound root, or kNoPairedRoot.
FsResult<PairedRoot> read_paired_root(PairedRootState& state);

struct ResolvedTarget {
  std::string resolved; // absolute path beneath the root, canonical for its existing part
  PairedRoot paired_root;
};

// Resolves `rel_path` exactly as the page sent it beneath the bound root through the path rules;
// a refusal is kConfinementViolation with its reason.
FsResult<ResolvedTarget> resolve_in_paired_root(PairedRootState& state, std::string_view rel_path);

} // namespace lm::fs
