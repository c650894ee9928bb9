#include "lm-path/held_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lm-path/fs_probe.h"

namespace lm::path {
namespace {

// openat2 with `resolve`; -errno on failure, ENOSYS where the kernel (or a filter) lacks it.
int openat2_with(int dir_fd, const char* name, int flags, mode_t mode, std::uint64_t resolve) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  while (true) {
    long fd = ::syscall(SYS_openat2, dir_fd, name, &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    return -errno;
  }
}

bool no_openat2(int result) {
  return result == -ENOSYS || result == -EPERM;
}

} // namespace

namespace internal {

int open_beneath_by_walk(int dir_fd, std::string_view rel, int flags, mode_t mode) {
  int dir = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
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

int open_dir_by_walk(const std::string& path) {
  constexpr int kFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (path.empty() || path[0] != '/') return -EINVAL;
  int top = ::open("/", kFlags);
  if (top < 0) return -errno;
  UniqueFd current(top);
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") return -EXDEV;
    int next = ::openat(current.get(), name.c_str(), kFlags);
    if (next < 0) return -errno;
    current = UniqueFd(next);
  }
  return current.release();
}

} // namespace internal

int open_dir_no_links(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return -EINVAL;
  int fd = openat2_with(AT_FDCWD, path.c_str(), O_PATH | O_DIRECTORY, 0,
                        RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!no_openat2(fd)) return fd;
  // Without openat2: from "/" down, one component at a time, none of them a link.
  return internal::open_dir_by_walk(path);
}

int open_beneath(int dir_fd, std::string_view rel, int flags, mode_t mode) {
  std::string name = rel.empty() ? std::string(".") : std::string(rel);
  int fd = openat2_with(dir_fd, name.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
  if (!no_openat2(fd)) return fd;
  return internal::open_beneath_by_walk(dir_fd, name, flags, mode);
}

tl::expected<std::shared_ptr<const HeldRoot>, int> HeldRoot::open(const std::string& path) {
  int fd = open_dir_no_links(path);
  if (fd < 0) return tl::unexpected(-fd);
  return adopt(path, UniqueFd(fd));
}

tl::expected<std::shared_ptr<const HeldRoot>, int> HeldRoot::adopt(std::string path, UniqueFd fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tl::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(ENOTDIR);
  return std::shared_ptr<const HeldRoot>(new HeldRoot(std::move(path), std::move(fd), st));
}

std::optional<std::string> HeldRoot::moved_or_replaced() const {
  int fd = open_dir_no_links(path_);
  if (fd == -ENOENT) return io_error_name(ENOENT);
  // A link on the way (ELOOP; ENOTDIR from the walk), or a file where the folder was.
  if (fd == -ELOOP || fd == -ENOTDIR || fd == -EXDEV) return std::string(kRootReplaced);
  if (fd < 0) return io_error_name(-fd);
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error_name(errno);
  if (!is(st)) return std::string(kRootReplaced);
  return std::nullopt;
}

} // namespace lm::path
