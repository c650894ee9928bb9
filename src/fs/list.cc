// fs_list: a folder's entries, optionally depth first beneath it, within fixed limits.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "lm-path/confine.h"
#include "src/fs/fs_commands.h"
#include "src/fs/root_dir.h"

namespace lm::fs {
namespace {

bool is_excluded(std::string_view name) {
  return name == ".git" || name == ".lmassets" || name == "node_modules";
}

struct Folder {
  std::string rel;    // beneath the root, for opening
  std::string path;   // absolute, canonical
  std::string prefix; // the page's relative path of its entries
};

std::string child_of(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out(parent);
  out += '/';
  out += name;
  return out;
}

class Lister {
public:
  Lister(const RootDir& root, const ListOpts& opts) : root_(root), opts_(opts) {}

  [[nodiscard]] FsResult<void> run(Folder start) {
    // Room for the most a listing may hold, so the list never moves while it grows (some 280 KB).
    entries_.reserve(kMaxListEntries + 1);
    std::vector<Folder> stack{std::move(start)};
    while (!stack.empty()) {
      Folder folder = std::move(stack.back());
      stack.pop_back();
      if (auto r = list_folder(folder, stack); !r) return r;
    }
    return {};
  }

  std::vector<ListEntry> take() { return std::move(entries_); }

private:
  [[nodiscard]] FsResult<void> list_folder(const Folder& folder, std::vector<Folder>& stack) {
    int fd = root_.open_beneath(folder.rel, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return fail_fs(open_error(-fd));
    struct stat self {};
    if (::fstat(fd, &self) != 0) {
      int err = errno;
      ::close(fd);
      return fail_fs(FsError::io_errno(err));
    }
    // Each folder is entered at most once: a link back to an ancestor is listed, not followed
    // round and round.
    if (!entered_.emplace(self.st_dev, self.st_ino).second) {
      ::close(fd);
      return {};
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      return fail_fs(FsError::io_errno(err));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> owned(dir, &::closedir);
    while (true) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) return fail_fs(FsError::io_errno(errno));
        return {};
      }
      std::string_view name(ent->d_name); // NUL-terminated for fstatat
      if (name == "." || name == "..") continue;
      if (auto r = consider(folder, ::dirfd(dir), name, stack); !r) return r;
    }
  }

  // One entry: the same outcome as running the path rules on its relative path and reading the
  // metadata of what they resolve to, but starting from the already-resolved folder, so a plain
  // entry costs one fstatat instead of a walk from the root.
  [[nodiscard]] FsResult<void> consider(const Folder& folder, int dir_fd, std::string_view name,
                                        std::vector<Folder>& stack) {
    if (is_excluded(name)) return {};
    std::string rel_path = folder.prefix + std::string(name);
    if (!path::normalize_segments(rel_path)) return {}; // refused names are left out silently
    struct stat st {};
    if (::fstatat(dir_fd, name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    // Where the entry leads, for a link to follow or a folder to enter; a plain file needs neither.
    std::string resolved_rel;
    std::string resolved_path;
    if (S_ISLNK(st.st_mode)) {
      // The kernel follows the link from the folder's descriptor and names where it led.
      path::Canonical target =
          probe_.canonicalize_at(dir_fd, std::string(name), path::join_path(folder.path, name));
      if (!target || !path::is_within_root(*target, root_.path())) return {};
      auto rel = root_.relative_of(*target);
      if (!rel || root_.lstat_beneath(*rel, st) != 0) return {};
      resolved_rel = std::move(*rel);
      resolved_path = std::move(*target);
    } else if (S_ISDIR(st.st_mode) && opts_.recursive) {
      resolved_rel = child_of(folder.rel, name);
      resolved_path = path::join_path(folder.path, name);
    }
    EntryMetadata meta = entry_metadata(st);
    if (meta.kind == EntryKind::kDir && opts_.recursive) {
      stack.push_back({std::move(resolved_rel), std::move(resolved_path), rel_path + "/"});
    }
    if (meta.kind == EntryKind::kFile && opts_.glob && !glob_matches(*opts_.glob, name)) return {};
    entries_.push_back({std::move(rel_path), meta.kind, meta.size, meta.mtime_ms});
    if (entries_.size() > kMaxListEntries)
      return fail_fs(FsError::limit_exceeded(kMaxListEntriesName));
    if (size_sum_ + meta.size > kMaxListBytes)
      return fail_fs(FsError::limit_exceeded(kMaxListBytesName));
    size_sum_ += meta.size;
    return {};
  }

  const RootDir& root_;
  const ListOpts& opts_;
  const path::RealFsProbe probe_;
  std::set<std::pair<dev_t, ino_t>> entered_;
  std::vector<ListEntry> entries_;
  std::uint64_t size_sum_ = 0;
};

} // namespace

bool glob_matches(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (pattern.empty()) return false;
  if (pattern.front() == '*') return name.ends_with(pattern.substr(1));
  if (pattern.back() == '*') return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return name == pattern;
}

FsResult<FsListResult> fs_list(PairedRootState& state, std::string_view rel_path,
                               const ListOpts& opts) {
  PairedRoot paired;
  std::string target;
  std::string rel;
  if (rel_path.empty()) {
    // The empty path names the root itself (the path rules would refuse it): the folder held
    // since binding, if its path still names it.
    auto root = read_paired_root_in_place(state);
    LM_TRY(root);
    target = root->held->path();
    paired = std::move(*root);
  } else {
    auto resolved = resolve_in_paired_root(state, rel_path);
    LM_TRY(resolved);
    target = std::move(resolved->resolved);
    rel = std::move(resolved->rel);
    paired = std::move(resolved->paired_root);
  }
  const RootDir root(paired.held);
  struct stat st {};
  int probe = root.open_beneath(rel, O_PATH);
  bool is_dir = probe >= 0 && ::fstat(probe, &st) == 0 && S_ISDIR(st.st_mode);
  if (probe >= 0) ::close(probe);
  if (!is_dir) return fail_fs(FsError::validation("list target is not a directory"));

  Lister lister(root, opts);
  std::string prefix = rel_path.empty() ? std::string() : std::string(rel_path) + "/";
  LM_TRY(lister.run({std::move(rel), target, prefix}));
  return FsListResult{lister.take(), paired.confinement()};
}

} // namespace lm::fs
