#include "src/fs/paired_root.h"

#include <cerrno>
#include <mutex>

#include "lm-path/confine.h"

namespace lm::fs {

FsResult<PairedRoot> hold_paired_root(std::string canonical_root, std::string fingerprint,
                                      std::string pairing_id) {
  auto held = path::HeldRoot::open(canonical_root);
  if (!held) {
    int err = held.error();
    bool link_on_the_way = err == ELOOP || err == ENOTDIR || err == EXDEV;
    return fail_fs(FsError::violation(path::root_error(
        link_on_the_way ? std::string(path::kRootReplaced) : path::io_error_name(err))));
  }
  return PairedRoot{std::move(canonical_root), std::move(fingerprint), std::move(pairing_id),
                    std::move(*held)};
}

void store_paired_root(PairedRootState& state, PairedRoot root) {
  std::unique_lock lock(state.lock);
  state.root = std::move(root);
}

FsResult<PairedRoot> read_paired_root(PairedRootState& state) {
  std::shared_lock lock(state.lock);
  if (!state.root) return fail_fs(FsError::no_paired_root());
  // Every binding holds its folder (hold_paired_root); a root without one is never used.
  if (!state.root->held) return fail_fs(FsError::io("paired root is not held open"));
  return *state.root;
}

FsResult<PairedRoot> read_paired_root_in_place(PairedRootState& state) {
  auto root = read_paired_root(state);
  LM_TRY(root);
  if (auto refused = path::held_root_error(*root->held))
    return fail_fs(FsError::violation(std::move(*refused)));
  return root;
}

FsResult<ResolvedTarget> resolve_in_paired_root(PairedRootState& state, std::string_view rel_path) {
  auto root = read_paired_root(state);
  LM_TRY(root);
  auto resolved = path::confine_held(path::RealFsProbe{}, *root->held, rel_path);
  if (!resolved) return fail_fs(FsError::violation(resolved.error()));
  return ResolvedTarget{std::move(resolved->absolute), std::move(resolved->relative),
                        std::move(*root)};
}

} // namespace lm::fs
