#include "src/fs/paired_root.h"

#include <mutex>

#include "lm-path/confine.h"

namespace lm::fs {

void store_paired_root(PairedRootState& state, PairedRoot root) {
  std::unique_lock lock(state.lock);
  state.root = std::move(root);
}

FsResult<PairedRoot> read_paired_root(PairedRootState& state) {
  std::shared_lock lock(state.lock);
  if (!state.root) return fail_fs(FsError::no_paired_root());
  return *state.root;
}

FsResult<ResolvedTarget> resolve_in_paired_root(PairedRootState& state, std::string_view rel_path) {
  auto root = read_paired_root(state);
  LM_TRY(root);
  auto resolved = path::confine_path(path::RealFsProbe{}, root->canonical_root, rel_path);
  if (!resolved) return fail_fs(FsError::violation(resolved.error()));
  return ResolvedTarget{std::move(*resolved), std::move(*root)};
}

} // namespace lm::fs
