// The paired root's descriptor, held since binding, through which the file commands reach their
// targets: every open is resolved beneath the root by the kernel (openat2 RESOLVE_BENEATH), so
// neither a folder inside swapped for a link between the path checks and the use, nor the root
// itself swapped for one, can lead the command outside.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/unique_fd.h"
#include "lm-path/held_root.h"
#include "src/fs/fs_error.h"

namespace lm::fs {

// The opened regular file and what fstat told about it.
struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

class RootDir {
public:
  // The root held by a binding (PairedRoot::held); must not be null.
  explicit RootDir(std::shared_ptr<const path::HeldRoot> held) : held_(std::move(held)) {}
  // Opens the canonical root folder now, following no link. Failure: kIo with the system text.
  [[nodiscard]] static FsResult<RootDir> open(const std::string& canonical_root);

  const std::string& path() const { return held_->path(); }
  int fd() const { return held_->fd(); }

  // The part of `resolved` beneath the root ("" for the root itself), or outside_root when the
  // path does not lie within it (compared byte for byte, component by component).
  [[nodiscard]] FsResult<std::string> relative_of(const std::string& resolved) const;

  // openat2 beneath the root with `flags`; "" names the root. Returns the descriptor or -errno.
  int open_beneath(std::string_view rel, int flags, mode_t mode = 0) const;

  // lstat of the entry itself (a final link is not followed). Returns 0 or -errno.
  int lstat_beneath(std::string_view rel, struct stat& st) const;

  // Opens a regular file for reading without ever blocking: folders fail with the system's
  // EISDIR text, FIFOs, sockets and devices with "not a regular file" (opening a FIFO would
  // wait for a writer; opening a device can act on it). Missing: the system's ENOENT text, with
  // `*error_number` set when given.
  [[nodiscard]] FsResult<OpenedFile> open_regular(std::string_view rel,
                                                  int* error_number = nullptr) const;

private:
  std::shared_ptr<const path::HeldRoot> held_;
};

// openat2 beneath `dir_fd` (falling back to the walk below without openat2). Returns the
// descriptor or -errno.
inline int open_beneath_dir(int dir_fd, std::string_view rel, int flags, mode_t mode = 0) {
  return path::open_beneath(dir_fd, rel, flags, mode);
}

// The error for a failed open beneath the root: a path that the kernel refused to follow out
// of the root (EXDEV) is a symlink_escape; everything else is kIo with the system text.
FsError open_error(int error_number);

namespace internal {
// The same resolution as RootDir::open_beneath without openat2 (kernels before 5.6 or a seccomp
// filter that refuses it): every component opened with O_NOFOLLOW, so no link is followed at
// all (the paths the path rules resolve hold none). Returns the descriptor or -errno.
using path::internal::open_beneath_by_walk;
} // namespace internal

} // namespace lm::fs
