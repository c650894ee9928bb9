#include "src/capability/fs_path_scope.h"

#include <cstdlib>

#include "src/capability/glob.h"

namespace lm::app {
namespace {

std::filesystem::path env_dir(const char* name, const char* home_relative) {
  if (const char* v = std::getenv(name); v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / home_relative;
}

// The path with links of its existing part resolved, and "." and ".." removed: a link inside an
// admitted folder must not carry a call outside it.
std::filesystem::path resolve_existing(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path normal = path.lexically_normal();
  std::filesystem::path existing = normal;
  std::filesystem::path rest;
  while (!existing.empty() && !std::filesystem::exists(std::filesystem::symlink_status(existing, ec))) {
    if (existing == existing.root_path()) break;
    rest = existing.filename() / rest;
    existing = existing.parent_path();
  }
  std::filesystem::path canonical = std::filesystem::canonical(existing, ec);
  if (ec) return normal;
  return (canonical / rest).lexically_normal();
}

std::string strip_trailing_slash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Result<AppFolders> resolve_app_folders(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos) {
    return fail(ErrorCode::kInvalidArgument, "app folders: invalid identifier");
  }
  std::filesystem::path data = env_dir("XDG_DATA_HOME", ".local/share") / identifier;
  return AppFolders{env_dir("XDG_CONFIG_HOME", ".config") / identifier, data, data,
                    env_dir("XDG_CACHE_HOME", ".cache") / identifier, data / "logs"};
}

FsPathScope::FsPathScope(const ResolvedCapability& capability, const AppFolders& folders) {
  auto expand = [&](std::string pattern) {
    const std::pair<std::string_view, const std::filesystem::path*> kVars[] = {
        {"$APPCONFIG", &folders.config}, {"$APPDATA", &folders.data}, {"$APPLOCALDATA", &folders.local_data},
        {"$APPCACHE", &folders.cache},   {"$APPLOG", &folders.log}};
    for (const auto& [var, dir] : kVars) {
      if (pattern.rfind(var, 0) == 0 && (pattern.size() == var.size() || pattern[var.size()] == '/')) {
        std::string base = glob_escape(strip_trailing_slash(resolve_existing(*dir).string()));
        return base + pattern.substr(var.size());
      }
    }
    return pattern;
  };
  auto fs = capability.global_scopes.find("fs");
  if (fs == capability.global_scopes.end()) return;
  for (const auto& entry : fs->second.allow) {
    if (auto it = entry.find("path"); it != entry.end() && it->is_string()) allow_.push_back(expand(*it));
  }
  for (const auto& entry : fs->second.deny) {
    if (auto it = entry.find("path"); it != entry.end() && it->is_string()) deny_.push_back(expand(*it));
  }
}

void FsPathScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  std::string base = glob_escape(strip_trailing_slash(resolve_existing(dir).string()));
  std::lock_guard lock(mutex_);
  allow_.push_back(base);
  allow_.push_back(base + (recursive ? "/**" : "/*"));
}

Result<void> FsPathScope::check(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return fail(ErrorCode::kConfinement, "forbidden path: ", path.string());
  std::string resolved = strip_trailing_slash(resolve_existing(path).string());
  GlobOptions options{.literal_separator = true};
  std::lock_guard lock(mutex_);
  for (const auto& pattern : deny_) {
    if (glob_match(pattern, resolved, options)) return fail(ErrorCode::kConfinement, "forbidden path: ", path.string());
  }
  for (const auto& pattern : allow_) {
    if (glob_match(pattern, resolved, options)) return {};
  }
  return fail(ErrorCode::kConfinement, "forbidden path: ", path.string());
}

}  // namespace lm::app
