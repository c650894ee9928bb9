// The file-system plugin's path scope: the application's own folders (from the capability's
// "$APPCONFIG"-style entries) plus folders added at run time, such as the bound paired folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "lm-path/held_root.h"
#include "src/capability/capability.h"

namespace lm::app {

// Where the folder variables point on this system.
struct AppFolders {
  std::filesystem::path config, data, local_data, cache, log;
};

// XDG folders of the application identifier: $XDG_CONFIG_HOME/<id>, $XDG_DATA_HOME/<id> (data and
// local data), $XDG_CACHE_HOME/<id>, $XDG_DATA_HOME/<id>/logs; HOME-based defaults when unset.
[[nodiscard]] Result<AppFolders> resolve_app_folders(std::string_view identifier);

// The longest path text the scope looks at; longer ones are refused before any matching.
inline constexpr std::size_t kMaxScopePathBytes = 4096;

// The text of a page's path as the scope checks it and the plugin then opens it: absolute,
// repeated and trailing "/" and "." components dropped ("/" for the root). kConfinement
// "forbidden path: <path>" for a relative path, a NUL byte (the system would stop reading the
// name there), a ".." component (its meaning depends on the links before it) and, as
// "forbidden path: longer than 4096 bytes", an over-long text. Touches no file system.
[[nodiscard]] Result<std::string> normalize_scope_path(std::string_view path);

// The folder part of an allow pattern that holds no wildcard: all of it when it has none,
// else up to the "/" before the first wildcard.
std::string pattern_root(std::string_view pattern);

// What the plugin opens for an admitted path: the admitted folder (canonical) and the path
// beneath it, every link of it resolved within that folder ("" for the folder itself). For a
// folder added held open (the paired folder), `held` is that folder: the path is opened beneath
// its descriptor, never by `root`'s text.
struct AdmittedPath {
  std::string root;
  std::string relative;
  std::shared_ptr<const path::HeldRoot> held;
};

// Whether the final link of a path is resolved (stat, read, write) or kept as the entry itself
// (lstat, exists, remove, rename, mkdir).
enum class FinalLink { kFollow, kKeep };

// Thread rule: any thread (a mutex guards the run-time additions).
class FsPathScope {
public:
  // Expands the "fs" global scope of `capability` with `folders`.
  FsPathScope(const ResolvedCapability& capability, const AppFolders& folders);

  // Admits `dir` (and, when recursive, everything below it; else its direct children). An
  // existing folder is held open from now on, as allow_held_directory holds it; a missing one is
  // admitted by its path; one that cannot be opened without following a link is not admitted.
  void allow_directory(const std::filesystem::path& dir, bool recursive);

  // Admits the held folder as allow_directory does, and resolves every path beneath it through
  // its descriptor. Once its path no longer names it (moved, replaced, exchanged for a link, or
  // reached through one) nothing beneath it is admitted: kConfinement "forbidden path: <path>
  // (the folder was moved or replaced since it was allowed)".
  void allow_held_directory(std::shared_ptr<const path::HeldRoot> held, bool recursive);

  // The admitted folder and the resolved path beneath it. The normalised text must match an
  // allow entry and no deny entry; then the links of the path are resolved beneath that entry's
  // folder, and one leading out of it (or a dangling one) is refused: kConfinement
  // "forbidden path: <path>". An admitted folder that does not exist yet: kNotFound. With
  // kKeep the final name is appended as written.
  [[nodiscard]] Result<AdmittedPath> admit(std::string_view path,
                                           FinalLink final = FinalLink::kFollow) const;

  // Makes the admitted folder that covers `path` (not yet made by anyone), with its parents.
  [[nodiscard]] Result<void> make_root(std::string_view path) const;

  // admit() without the result.
  [[nodiscard]] Result<void> check(const std::filesystem::path& path) const;

private:
  struct Entry {
    std::string pattern;
    std::string root;
    std::shared_ptr<const path::HeldRoot> held;
  };
  struct Match {
    std::string root;
    std::string relative;
    std::shared_ptr<const path::HeldRoot> held;
  };
  // The folder of the first allow entry admitting `normal` and the part beneath it.
  std::optional<Match> match(const std::string& normal) const;

  bool is_denied(const std::string& path) const;

  std::vector<Entry> allow_;
  std::vector<std::string> deny_;
  mutable std::mutex mutex_;
};

} // namespace lm::app
