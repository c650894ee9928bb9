#include "src/fs/root_dir.h"

#include <fcntl.h>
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

FsResult<RootDir> RootDir::open(const std::string& canonical_root) {
  auto held = path::HeldRoot::open(canonical_root);
  if (!held) return fail_fs(FsError::io_errno(held.error()));
  return RootDir(std::move(*held));
}

FsResult<std::string> RootDir::relative_of(const std::string& resolved) const {
  auto rel = path::relative_beneath(resolved, path());
  if (!rel) {
    return fail_fs(
        FsError::violation({std::nullopt, std::nullopt, path::FailureReason::kOutsideRoot}));
  }
  return std::move(*rel);
}

int RootDir::open_beneath(std::string_view rel, int flags, mode_t mode) const {
  return path::open_beneath(fd(), rel, flags, mode);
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
