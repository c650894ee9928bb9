#include "lm-path/fs_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace lm::path {
namespace {

bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

[[nodiscard]] Canonical libc_realpath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return tl::unexpected(io_error_name(errno));
  return std::string(resolved.get());
}

// The kernel's name of the entry open on `fd`; nullopt where /proc cannot tell (not mounted,
// or the entry was removed meanwhile).
std::optional<std::string> name_of_fd(const FsCalls& calls, int fd) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(PATH_MAX, '\0'); // one call for any path the system can name
  while (true) {
    ssize_t n = calls.readlinkat(AT_FDCWD, link.c_str(), out.data(), out.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      break;
    }
    out.resize(out.size() * 2);
  }
  if (out.empty() || out[0] != '/' || out.ends_with(kDeleted)) return std::nullopt;
  return out;
}

// The default walk: the probe's four calls on each joined path.
class ProbeWalk final : public FsWalk {
public:
  explicit ProbeWalk(const FsProbe& probe) : probe_(probe) {}

  WalkStep step(const std::string& path, std::string_view /*name*/, bool /*last*/) override {
    if (probe_.is_symlink(path)) return {WalkStep::Kind::kLink, probe_.canonicalize(path)};
    if (probe_.exists(path)) {
      Canonical found = probe_.canonicalize(path);
      if (found && *found == path) return {WalkStep::Kind::kEntry, std::nullopt};
      return {WalkStep::Kind::kEntry, std::move(found)};
    }
    return {};
  }

private:
  const FsProbe& probe_;
};

// The real walk: a descriptor (O_PATH) on the folder reached so far, and every name looked at
// relative to it, so no step resolves the path from the root again.
class DescriptorWalk final : public FsWalk {
public:
  DescriptorWalk(const RealFsProbe& probe, const std::string& root)
      : probe_(probe), calls_(probe.calls()), fallback_(probe) {
    fd_ = has_nul(root) ? -1 : calls_.openat(AT_FDCWD, root.c_str(), kDirFlags);
  }
  // Beneath a held folder: never by path.
  DescriptorWalk(const RealFsProbe& probe, int root_fd)
      : probe_(probe), calls_(probe.calls()), fallback_(probe), held_(true) {
    fd_ = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  }
  ~DescriptorWalk() override { drop(); }
  DescriptorWalk(const DescriptorWalk&) = delete;
  DescriptorWalk& operator=(const DescriptorWalk&) = delete;

  WalkStep step(const std::string& path, std::string_view name, bool last) override {
    // Beneath an entry that could not be looked at, nothing can be.
    if (missing_) return {};
    // The folder could not be held (a race, a descriptor limit): ask by path instead, unless
    // the walk must stay beneath a held folder; the open beneath it then decides.
    if (fd_ < 0 || has_nul(path)) return held_ ? WalkStep{} : fallback_.step(path, name, last);
    const std::string entry(name);
    struct stat st {};
    if (calls_.fstatat(fd_, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      missing_ = true;
      drop();
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      // The kernel follows the link from this folder, as a path walk would.
      int target = calls_.openat(fd_, entry.c_str(), O_PATH | O_CLOEXEC);
      if (target < 0) return {WalkStep::Kind::kLink, tl::unexpected(io_error_name(errno))};
      std::optional<std::string> named = name_of_fd(calls_, target);
      move_to(target);
      if (!named) return {WalkStep::Kind::kLink, probe_.canonicalize(path)};
      return {WalkStep::Kind::kLink, std::move(*named)};
    }
    if (!last) move_to(calls_.openat(fd_, entry.c_str(), kEntryFlags));
    return {WalkStep::Kind::kEntry, std::nullopt};
  }

private:
  static constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  static constexpr int kEntryFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

  void move_to(int fd) {
    drop();
    fd_ = fd;
  }
  void drop() {
    if (fd_ >= 0) calls_.close(fd_);
    fd_ = -1;
  }

  const RealFsProbe& probe_;
  const FsCalls& calls_;
  ProbeWalk fallback_;
  bool held_ = false;
  int fd_ = -1;
  bool missing_ = false;
};

} // namespace

std::unique_ptr<FsWalk> FsProbe::walk(const std::string& /*unused*/) const {
  return std::make_unique<ProbeWalk>(*this);
}

int FsCalls::fstatat(int dir_fd, const char* path, struct stat* st, int flags) const {
  return ::fstatat(dir_fd, path, st, flags);
}
int FsCalls::openat(int dir_fd, const char* path, int flags) const {
  return ::openat(dir_fd, path, flags);
}
ssize_t FsCalls::readlinkat(int dir_fd, const char* path, char* buf, std::size_t size) const {
  return ::readlinkat(dir_fd, path, buf, size);
}
int FsCalls::close(int fd) const {
  return ::close(fd);
}

const FsCalls& system_fs_calls() {
  static const FsCalls calls;
  return calls;
}

std::string io_error_name(int error_number) {
  switch (error_number) {
  case ENOENT:
    return "ENOENT";
  case EACCES:
  case EPERM:
    return "EACCES";
  case ETIMEDOUT:
    return "ETIMEDOUT";
  default:
    return "errno_" + std::to_string(error_number);
  }
}

Canonical RealFsProbe::canonicalize(const std::string& path) const {
  if (has_nul(path)) return tl::unexpected(std::string(kInvalidInputName));
  // One open resolves every link along the path; the kernel then names what it opened.
  int fd = calls_->openat(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error_name(errno));
  std::optional<std::string> named = name_of_fd(*calls_, fd);
  calls_->close(fd);
  if (named) return std::move(*named);
  return libc_realpath(path);
}

Canonical RealFsProbe::canonicalize_at(int dir_fd, const std::string& name,
                                       const std::string& path) const {
  if (has_nul(name)) return tl::unexpected(std::string(kInvalidInputName));
  int fd = calls_->openat(dir_fd, name.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(io_error_name(errno));
  std::optional<std::string> named = name_of_fd(*calls_, fd);
  calls_->close(fd);
  if (named) return std::move(*named);
  return libc_realpath(path);
}

bool RealFsProbe::exists(const std::string& path) const {
  struct stat st;
  return !has_nul(path) && calls_->fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool RealFsProbe::is_symlink(const std::string& path) const {
  struct stat st;
  return !has_nul(path) && calls_->fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISLNK(st.st_mode);
}

bool RealFsProbe::is_dir(const std::string& path) const {
  struct stat st;
  return !has_nul(path) && calls_->fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 &&
         S_ISDIR(st.st_mode);
}

std::unique_ptr<FsWalk> RealFsProbe::walk(const std::string& canonical_root) const {
  return std::make_unique<DescriptorWalk>(*this, canonical_root);
}

std::unique_ptr<FsWalk> RealFsProbe::walk_held(int root_fd) const {
  return std::make_unique<DescriptorWalk>(*this, root_fd);
}

} // namespace lm::path
