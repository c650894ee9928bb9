// The file-system plugin's path scope: the application's own folders (from the capability's
// "$APPCONFIG"-style entries) plus folders added at run time, such as the bound paired folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "src/capability/capability.h"

namespace lm::app {

// Where the folder variables point on this system.
struct AppFolders {
  std::filesystem::path config, data, local_data, cache, log;
};

// XDG folders of the application identifier: $XDG_CONFIG_HOME/<id>, $XDG_DATA_HOME/<id> (data and
// local data), $XDG_CACHE_HOME/<id>, $XDG_DATA_HOME/<id>/logs; HOME-based defaults when unset.
Result<AppFolders> resolve_app_folders(std::string_view identifier);

// Thread rule: any thread (a mutex guards the run-time additions).
class FsPathScope {
 public:
  // Expands the "fs" global scope of `capability` with `folders`.
  FsPathScope(const ResolvedCapability& capability, const AppFolders& folders);

  // Admits `dir` (and, when recursive, everything below it; else its direct children).
  void allow_directory(const std::filesystem::path& dir, bool recursive);

  // kConfinement "forbidden path: <path>" unless the path, resolved through existing links, is
  // covered by an allow entry and by no deny entry. Relative paths are refused.
  [[nodiscard]] Result<void> check(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  mutable std::mutex mutex_;
};

}  // namespace lm::app
