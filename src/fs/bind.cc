// bind_paired_root and fs_watch: the binding of the folder, and identifiers of watched paths.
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
  store_paired_root(state, PairedRoot{*canonical, fingerprint, metadata.pairing_id});
  if (scope != nullptr) {
    auto seeded = scope->allow_directory(*canonical, true);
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
