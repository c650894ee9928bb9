// The web view's stored data (local storage, IndexedDB, the HSTS list, caches) in folders of the
// user's alone. The web processes create their files with the usual 0644 and folders with 0755;
// an inherited (default) access list on every folder makes them 0600 and 0700 instead, whatever
// the processes' umask, and the folders themselves are 0700.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <glib.h>

#include "platform/gtk/gtk_shell.h"

namespace lm::platform::gtk {
namespace {

// The kernel's form of an access list (the "system.posix_acl_default" attribute): a version
// word, then entries of tag, permissions and id, little-endian, sorted by tag. These three
// entries are the minimal list: the owner everything, the group and others nothing.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::uint32_t kAclUndefinedId = 0xFFFFFFFFU;
constexpr const char* kDefaultAclName = "system.posix_acl_default";

using AclBytes = std::array<unsigned char, 4 + 3 * 8>;

AclBytes owner_only_acl() {
  AclBytes out{};
  std::size_t at = 0;
  auto put16 = [&](std::uint16_t v) {
    out[at++] = static_cast<unsigned char>(v & 0xFF);
    out[at++] = static_cast<unsigned char>(v >> 8);
  };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at++] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
  };
  put32(kAclVersion);
  for (auto [tag, perm] : {std::pair<std::uint16_t, std::uint16_t>{kAclUserObj, 7},
                           {kAclGroupObj, 0},
                           {kAclOther, 0}}) {
    put16(tag);
    put16(perm);
    put32(kAclUndefinedId);
  }
  return out;
}

std::string errno_text(std::string_view step, int err) {
  return std::string(step) + ": " + std::strerror(err);
}

class Narrowing {
public:
  explicit Narrowing(bool inherit) : inherit_(inherit), acl_(owner_only_acl()) {}

  // Narrows everything below the folder open at `fd` to its owner.
  void below(int fd, int depth) {
    if (depth > kMaxDepth) return;
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
      ++failed_;
      return;
    }
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
      ::close(dup);
      ++failed_;
      return;
    }
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue; // gone
      if (S_ISDIR(st.st_mode)) {
        int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          ++failed_;
          continue;
        }
        if ((st.st_mode & 077) != 0 && ::fchmod(child, st.st_mode & 07700) != 0) ++failed_;
        if (inherit_ && ::fsetxattr(child, kDefaultAclName, acl_.data(), acl_.size(), 0) != 0)
          ++failed_;
        below(child, depth + 1);
        ::close(child);
      } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        // Not a link (checked just now); only this user can change the folder meanwhile.
        if (::fchmodat(fd, entry->d_name, st.st_mode & 07700, 0) != 0) ++failed_;
      }
    }
    ::closedir(dir);
  }

  std::size_t failed() const { return failed_; }

private:
  static constexpr int kMaxDepth = 64;
  bool inherit_;
  AclBytes acl_;
  std::size_t failed_ = 0;
};

} // namespace

Result<PrivateFolder> make_private_folder(const std::string& dir) {
  if (dir.empty() || dir[0] != '/')
    return fail(ErrorCode::kInvalidArgument, "web data folder: not an absolute path: ", dir);
  // Missing parents are made as the base folders should be: the user's alone.
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0)
    return fail(ErrorCode::kIo, errno_text("web data folder " + dir, errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return fail(ErrorCode::kConfinement, "web data folder ", dir, " is not a folder");
    return fail(ErrorCode::kIo, errno_text("web data folder " + dir, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(ErrorCode::kConfinement, "web data folder ", dir, " is not this user's own");
  }
  AclBytes acl = owner_only_acl();
  PrivateFolder out;
  // A folder made private by an earlier start has had the inherited list ever since, so all
  // below it is the owner's already: no walk of a large cache at every start.
  AclBytes present{};
  const bool was_private = (st.st_mode & 077) == 0 &&
                           ::fgetxattr(fd, kDefaultAclName, present.data(), present.size()) ==
                               static_cast<ssize_t>(acl.size()) &&
                           present == acl;
  if (was_private) {
    ::close(fd);
    out.inherited = true;
    return out;
  }
  if (::fchmod(fd, 0700) != 0) {
    int err = errno;
    ::close(fd);
    return fail(ErrorCode::kIo, errno_text("web data folder " + dir, err));
  }
  out.inherited = ::fsetxattr(fd, kDefaultAclName, acl.data(), acl.size(), 0) == 0;
  // What an earlier run left (with the web view's own modes) is narrowed now.
  Narrowing narrowing(out.inherited);
  narrowing.below(fd, 0);
  ::close(fd);
  out.unnarrowed = narrowing.failed();
  return out;
}

} // namespace lm::platform::gtk
