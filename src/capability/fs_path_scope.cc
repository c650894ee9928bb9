#include "src/capability/fs_path_scope.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/file_io.h"
#include "lm-path/components.h"
#include "lm-path/confine.h"
#include "src/capability/glob.h"

namespace lm::app {
namespace {

std::filesystem::path env_dir(const char* name, const char* home_relative) {
  if (const char* v = std::getenv(name); v != nullptr && v[0] == '/') return v;
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/") / home_relative;
}

// An admitted folder's own path with the links of its existing part resolved. These folders
// are the program's (or the user's bound folder), never a page's text.
std::filesystem::path resolve_existing(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path normal = path.lexically_normal();
  std::filesystem::path existing = normal;
  std::filesystem::path rest;
  while (!existing.empty() &&
         !std::filesystem::exists(std::filesystem::symlink_status(existing, ec))) {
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

tl::unexpected<Error> forbidden(std::string_view path) {
  return fail(ErrorCode::kConfinement, "forbidden path: ", path);
}

tl::unexpected<Error> moved_or_replaced(std::string_view path) {
  return fail(ErrorCode::kConfinement, "forbidden path: ", path,
              " (the folder was moved or replaced since it was allowed)");
}

} // namespace

Result<AppFolders> resolve_app_folders(std::string_view identifier) {
  if (identifier.empty() || identifier.find('/') != std::string_view::npos) {
    return fail(ErrorCode::kInvalidArgument, "app folders: invalid identifier");
  }
  std::filesystem::path data = env_dir("XDG_DATA_HOME", ".local/share") / identifier;
  return AppFolders{env_dir("XDG_CONFIG_HOME", ".config") / identifier, data, data,
                    env_dir("XDG_CACHE_HOME", ".cache") / identifier, data / "logs"};
}

Result<std::string> normalize_scope_path(std::string_view path) {
  if (path.size() > kMaxScopePathBytes) {
    return fail(ErrorCode::kConfinement, "forbidden path: longer than ",
                std::to_string(kMaxScopePathBytes), " bytes");
  }
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string_view::npos)
    return forbidden(path);
  std::string out;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return forbidden(path);
    out.push_back('/');
    out.append(piece);
  }
  return out.empty() ? std::string("/") : out;
}

std::string pattern_root(std::string_view pattern) {
  std::string literal;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      literal.push_back(pattern[++i]);
      continue;
    }
    if (c == '*' || c == '?' || c == '[') {
      std::size_t slash = literal.rfind('/');
      if (slash == std::string::npos) return {};
      return slash == 0 ? std::string("/") : literal.substr(0, slash);
    }
    literal.push_back(c);
  }
  return strip_trailing_slash(literal);
}

FsPathScope::FsPathScope(const ResolvedCapability& capability, const AppFolders& folders) {
  auto expand = [&](std::string pattern) {
    const std::pair<std::string_view, const std::filesystem::path*> kVars[] = {
        {"$APPCONFIG", &folders.config},
        {"$APPDATA", &folders.data},
        {"$APPLOCALDATA", &folders.local_data},
        {"$APPCACHE", &folders.cache},
        {"$APPLOG", &folders.log}};
    for (const auto& [var, dir] : kVars) {
      if (pattern.rfind(var, 0) == 0 &&
          (pattern.size() == var.size() || pattern[var.size()] == '/')) {
        std::string base = glob_escape(strip_trailing_slash(resolve_existing(*dir).string()));
        return base + pattern.substr(var.size());
      }
    }
    return pattern;
  };
  auto fs = capability.global_scopes.find("fs");
  if (fs == capability.global_scopes.end()) return;
  for (const auto& entry : fs->second.allow) {
    if (auto it = entry.find("path"); it != entry.end() && it->is_string()) {
      std::string pattern = expand(*it);
      std::string root = pattern_root(pattern);
      allow_.push_back({std::move(pattern), std::move(root), nullptr});
    }
  }
  for (const auto& entry : fs->second.deny) {
    if (auto it = entry.find("path"); it != entry.end() && it->is_string())
      deny_.push_back(expand(*it));
  }
}

void FsPathScope::allow_directory(const std::filesystem::path& dir, bool recursive) {
  std::string root = strip_trailing_slash(resolve_existing(dir).string());
  auto held = path::HeldRoot::open(root);
  if (held) {
    allow_held_directory(std::move(*held), recursive);
    return;
  }
  // Only a folder not made yet is admitted by its path; one that is there but cannot be held
  // open (a link on its path since it was resolved) is not admitted at all.
  if (held.error() != ENOENT) return;
  std::string base = glob_escape(root);
  std::lock_guard lock(mutex_);
  allow_.push_back({base, root, nullptr});
  allow_.push_back({base + (recursive ? "/**" : "/*"), root, nullptr});
}

void FsPathScope::allow_held_directory(std::shared_ptr<const path::HeldRoot> held, bool recursive) {
  std::string root = strip_trailing_slash(held->path());
  std::string base = glob_escape(root);
  std::lock_guard lock(mutex_);
  allow_.push_back({base, root, held});
  allow_.push_back({base + (recursive ? "/**" : "/*"), root, std::move(held)});
}

Result<AdmittedPath> FsPathScope::admit(std::string_view path, FinalLink final) const {
  LM_TRY_ASSIGN(std::string normal, normalize_scope_path(path));
  auto matched = match(normal);
  if (!matched) return forbidden(path);
  auto [root, rel, held] = std::move(*matched);

  // The links along the path are resolved beneath the admitted folder by the same walk as the
  // paired-folder commands; the plugin then opens the result through the kernel's confinement.
  std::string walked = rel;
  std::string last;
  if (final == FinalLink::kKeep && !rel.empty()) {
    std::size_t slash = rel.rfind('/');
    last = slash == std::string::npos ? rel : rel.substr(slash + 1);
    walked = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  }
  static const path::RealFsProbe kProbe;
  if (held) {
    // Beneath the held folder, if its path still names it; never through the path's text.
    auto resolved = path::confine_held_segments(kProbe, *held, walked);
    if (!resolved) {
      if (resolved.error().segment == std::string(path::kRootSegment))
        return moved_or_replaced(path);
      return forbidden(path);
    }
    std::string resolved_rel = std::move(resolved->relative);
    if (!last.empty()) resolved_rel = resolved_rel.empty() ? last : resolved_rel + "/" + last;
    if (is_denied(path::join_path(held->path(), resolved_rel))) return forbidden(path);
    return AdmittedPath{held->path(), std::move(resolved_rel), std::move(held)};
  }
  auto resolved = path::confine_segments(kProbe, root, walked);
  if (!resolved) {
    const path::ConfinementError& e = resolved.error();
    if (e.segment == std::string("<root>") && e.detail == std::string("ENOENT")) {
      return fail(ErrorCode::kNotFound, std::strerror(ENOENT));
    }
    return forbidden(path);
  }
  std::string resolved_rel = std::move(resolved->relative);
  if (!last.empty()) resolved_rel = resolved_rel.empty() ? last : resolved_rel + "/" + last;
  if (is_denied(path::join_path(resolved->root, resolved_rel))) return forbidden(path);
  return AdmittedPath{std::move(resolved->root), std::move(resolved_rel), nullptr};
}

std::optional<FsPathScope::Match> FsPathScope::match(const std::string& normal) const {
  if (is_denied(normal)) return std::nullopt;
  const GlobOptions options{.literal_separator = true};
  std::lock_guard lock(mutex_);
  for (const auto& entry : allow_) {
    if (!glob_match(entry.pattern, normal, options)) continue;
    if (auto below = path::relative_beneath(normal, entry.root))
      return Match{entry.root, std::move(*below), entry.held};
  }
  return std::nullopt;
}

bool FsPathScope::is_denied(const std::string& path) const {
  // The deny entries are fixed when the scope is made; only the allow entries grow.
  return std::ranges::any_of(deny_, [&path](const std::string& pattern) {
    return glob_match(pattern, path, {.literal_separator = true});
  });
}

Result<void> FsPathScope::make_root(std::string_view path) const {
  LM_TRY_ASSIGN(std::string normal, normalize_scope_path(path));
  auto matched = match(normal);
  if (!matched) return forbidden(path);
  // A held folder is never made again by its path: another one there is not the one allowed.
  if (matched->held) return moved_or_replaced(path);
  return files::make_dirs(matched->root); // a failure names the folder
}

Result<void> FsPathScope::check(const std::filesystem::path& path) const {
  auto admitted = admit(path.native());
  if (!admitted && admitted.error().code != ErrorCode::kNotFound)
    return tl::unexpected(admitted.error());
  return {};
}

} // namespace lm::app
