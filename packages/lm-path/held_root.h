// A root folder held open from the moment it is bound. Its path is opened once, following no
// link in any component, and its device and inode are kept; every later lookup beneath it goes
// through that descriptor, so a folder (or a folder above it) renamed or exchanged for a link
// afterwards can neither redirect a command nor pass for the root. Any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/unique_fd.h"

namespace lm::path {

// The detail of a root that no longer stands at its path: something else is there now (a link,
// another folder, a file), or the path cannot be reached without following a link.
inline constexpr std::string_view kRootReplaced = "root_replaced";

// Opens the absolute `path` as a folder (O_PATH | O_DIRECTORY) without following a link in any
// of its components: openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, else a walk from
// "/" that opens each component O_NOFOLLOW | O_DIRECTORY. Returns the descriptor or -errno
// (ELOOP or ENOTDIR where a link stands on the way).
int open_dir_no_links(const std::string& path);

// Opens `rel` ("" for the folder itself) beneath the folder open on `dir_fd`: openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, or, where openat2 is missing or refused (ENOSYS,
// EPERM from a seccomp filter), the no-follow walk below. A path that would leave the folder
// fails with EXDEV. Returns the descriptor or -errno.
int open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode = 0);

namespace internal {
// The resolution of open_beneath without openat2: every component opened with O_NOFOLLOW, so
// no link is followed at all, and ".." refused (EXDEV). Returns the descriptor or -errno.
int open_beneath_by_walk(int dir_fd, std::string_view rel, int flags, mode_t mode);
// The walk of open_dir_no_links without openat2.
int open_dir_by_walk(const std::string& path);
} // namespace internal

class HeldRoot {
public:
  // Opens the canonical folder `path` with open_dir_no_links. Failure: the errno.
  [[nodiscard]] static tl::expected<std::shared_ptr<const HeldRoot>, int>
  open(const std::string& path);
  // Takes over `fd`, a folder descriptor that the caller opened for `path` without following a
  // link. Failure (not a folder, fstat failing): the errno; the descriptor is closed.
  [[nodiscard]] static tl::expected<std::shared_ptr<const HeldRoot>, int> adopt(std::string path,
                                                                                UniqueFd fd);

  // The canonical path the folder had when it was opened.
  const std::string& path() const { return path_; }
  // The held descriptor (O_PATH): lookups start here; do not close it.
  int fd() const { return fd_.get(); }
  dev_t dev() const { return dev_; }
  ino_t ino() const { return ino_; }
  // Whether `st` describes the held folder.
  bool is(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

  // Whether the path still names the held folder, reached without following a link: nullopt
  // when it does; else the detail of the refusal: the failure's name ("ENOENT" for a root that
  // is gone) or kRootReplaced.
  std::optional<std::string> moved_or_replaced() const;

private:
  HeldRoot(std::string path, UniqueFd fd, const struct stat& st)
      : path_(std::move(path)), fd_(std::move(fd)), dev_(st.st_dev), ino_(st.st_ino) {}

  std::string path_;
  UniqueFd fd_;
  dev_t dev_;
  ino_t ino_;
};

} // namespace lm::path
