#include "src/fs/root_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "lm-path/components.h"

namespace lm::fs {

FsError open_error(int error_number) {
  if (error_number == EXDEV) {
    return FsError::violation({std::nullopt, std::nullopt, path::FailureReason::kSymlinkEscape});
  }
  return FsError::io_errno(error_number);
}

namespace internal {

int open_beneath_by_walk(int root_fd, std::string_view rel, int flags, mode_t mode) {
  int dir = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -errno;
  UniqueFd current(dir);
  std::size_t pos = 0;
  while (true) {
    std::size_t slash = rel.find('/', pos);
    std::string_view piece =
        rel.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    std::string name = piece.empty() ? std::string(".") : std::string(piece);
    if (name == "..") return -EXDEV;
    if (slash == std::string_view::npos) {
      // Not even the last component may be a link: resolved paths hold none.
      int fd = ::openat(current.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      return fd < 0 ? -errno : fd;
    }
    int next = ::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -errno;
    current = UniqueFd(next);
    pos = slash + 1;
  }
}

} // namespace internal

namespace {

int openat2_beneath(int dir_fd, const char* rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  while (true) {
    long fd = ::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    return -errno;
  }
}

} // namespace

FsResult<RootDir> RootDir::open(const std::string& canonical_root) {
  int fd = ::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_fs(FsError::io_errno(errno));
  return RootDir(canonical_root, UniqueFd(fd));
}

FsResult<std::string> RootDir::relative_of(const std::string& resolved) const {
  if (!path::is_within_root(resolved, path_)) {
    return fail_fs(
        FsError::violation({std::nullopt, std::nullopt, path::FailureReason::kOutsideRoot}));
  }
  auto parts = path::component_views(resolved);
  std::size_t skip = path::component_views(path_).size();
  std::string rel;
  for (std::size_t i = skip; i < parts.size(); ++i) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(parts[i]);
  }
  return rel;
}

int open_beneath_dir(int dir_fd, std::string_view rel, int flags, mode_t mode) {
  std::string name = rel.empty() ? std::string(".") : std::string(rel);
  int fd = openat2_beneath(dir_fd, name.c_str(), flags, mode);
  // Without openat2 (ENOSYS; EPERM from a seccomp filter) the walk gives the same confinement.
  if (fd != -ENOSYS && fd != -EPERM) return fd;
  return internal::open_beneath_by_walk(dir_fd, name, flags, mode);
}

int RootDir::open_beneath(std::string_view rel, int flags, mode_t mode) const {
  return open_beneath_dir(fd_.get(), rel, flags, mode);
}

int RootDir::lstat_beneath(std::string_view rel, struct stat& st) const {
  int fd = open_beneath(rel, O_PATH | O_NOFOLLOW);
  if (fd < 0) return fd;
  UniqueFd owned(fd);
  return ::fstat(fd, &st) == 0 ? 0 : -errno;
}

FsResult<OpenedFile> RootDir::open_regular(std::string_view rel, int* error_number) const {
  auto refuse = [&](int err) {
    if (error_number != nullptr) *error_number = err;
    return fail_fs(open_error(err));
  };
  // Look first through a path descriptor, which opens nothing, then open for reading.
  struct stat probe {};
  int path_fd = open_beneath(rel, O_PATH);
  if (path_fd < 0) return refuse(-path_fd);
  {
    UniqueFd owned(path_fd);
    if (::fstat(path_fd, &probe) != 0) return refuse(errno);
  }
  if (S_ISDIR(probe.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(probe.st_mode)) return fail_fs(FsError::io("not a regular file"));
  int fd = open_beneath(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refuse(-fd);
  OpenedFile out{UniqueFd(fd), {}};
  if (::fstat(fd, &out.st) != 0) return refuse(errno);
  // Swapped for something else between the two opens: refuse it the same way.
  if (!S_ISREG(out.st.st_mode) || out.st.st_ino != probe.st_ino || out.st.st_dev != probe.st_dev) {
    return fail_fs(FsError::io("not a regular file"));
  }
  return out;
}

} // namespace lm::fs
