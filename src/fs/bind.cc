// bind_paired_root and fs_watch: the binding of the folder, and identifiers of watched paths.
#include <sys/stat.h>

#include "lm-path/confine.h"
#include "platform/fs_scope.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"

namespace lm::fs {

FsResult<BindPairedRootResult> bind_paired_root(platform::FsScope* scope, PairedRootState& state,
                                                const PairingMetadata& metadata) {
  const path::RealFsProbe probe;
  path::Canonical canonical = probe.canonicalize(metadata.root_path);
  if (!canonical) return fail_fs(FsError::violation(path::root_error(canonical.error())));
  if (!canonical->starts_with('/') || !probe.is_dir(*canonical)) {
    return fail_fs(FsError::violation(path::root_error("non_absolute_or_not_dir")));
  }
  auto root_text = path::check_root(probe, *canonical);
  if (!root_text) return fail_fs(FsError::violation(root_text.error()));
  std::string fingerprint = sha256_hex(*root_text);
  if (!digest_matches(metadata.root_fingerprint, fingerprint)) {
    return fail_fs(FsError::violation(path::root_error("fingerprint_mismatch")));
  }
  // The folder is opened once, now, following no link on its canonical path; every later
  // command works beneath that descriptor. It must be the folder the page named: one swapped in
  // since the path was canonicalised is refused.
  auto root = hold_paired_root(*canonical, fingerprint, metadata.pairing_id);
  LM_TRY(root);
  struct stat named {};
  if (::stat(metadata.root_path.c_str(), &named) != 0 || !root->held->is(named)) {
    return fail_fs(FsError::violation(path::root_error(std::string(path::kRootReplaced))));
  }
  std::shared_ptr<const path::HeldRoot> held = root->held;
  store_paired_root(state, std::move(*root));
  if (scope != nullptr) {
    auto seeded = scope->allow_directory(*canonical, held->fd(), true);
    if (!seeded) return fail_fs(FsError::io("failed to seed fs scope: " + seeded.error().message));
  }
  return BindPairedRootResult{std::move(fingerprint), metadata.pairing_id};
}

FsResult<FsWatchResult> fs_watch(PairedRootState& state, std::string_view rel_path,
                                 bool recursive) {
  auto target = resolve_in_paired_root(state, rel_path);
  LM_TRY(target);
  std::string text = target->paired_root.pairing_id;
  text += ':';
  text += rel_path;
  text += recursive ? ":true" : ":false";
  return FsWatchResult{sha256_hex(text), target->paired_root.confinement()};
}

} // namespace lm::fs
