// fs_write_range: a precondition on the current digest, then the new content streamed into an
// exclusive temporary file beside the target and renamed over it.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/log.h"
#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"
#include "src/fs/root_dir.h"

namespace lm::fs {
namespace {

constexpr std::string_view kLogTarget = "loamstead_app_lib::fs::commands";

std::string temp_name(std::string_view rel_path) {
  return ".lm-write-" + sha256_hex(rel_path).substr(0, 16) + ".tmp";
}

// The folder that holds `rel` beneath the root, created with every missing folder above it.
[[nodiscard]] FsResult<UniqueFd> open_parent(const RootDir& root, std::string_view parent_rel) {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY;
  int fd = root.open_beneath(parent_rel, kDirFlags);
  if (fd >= 0) return UniqueFd(fd);
  if (fd != -ENOENT) return fail_fs(open_error(-fd));
  fd = root.open_beneath("", kDirFlags);
  if (fd < 0) return fail_fs(open_error(-fd));
  UniqueFd current(fd);
  std::size_t pos = 0;
  while (pos <= parent_rel.size()) {
    std::size_t slash = std::min(parent_rel.find('/', pos), parent_rel.size());
    std::string name(parent_rel.substr(pos, slash - pos));
    if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail_fs(FsError::io_errno(errno));
    }
    // No link is followed on the way down: a folder just made cannot be one, and one found
    // here was a folder when the path rules ran.
    int next = open_beneath_dir(current.get(), name, kDirFlags | O_NOFOLLOW);
    if (next < 0) return fail_fs(open_error(-next));
    current = UniqueFd(next);
    pos = slash + 1;
  }
  return current;
}

// The temporary file, removed on destruction unless renamed.
class TempFile {
public:
  TempFile(int dir_fd, std::string name, UniqueFd fd)
      : dir_fd_(dir_fd), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(TempFile&& other) noexcept
      : dir_fd_(other.dir_fd_), name_(std::move(other.name_)), fd_(std::move(other.fd_)),
        armed_(other.armed_) {
    other.armed_ = false;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    fd_ = UniqueFd();
    if (armed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // 0 or the errno of close(2).
  int close() {
    int fd = fd_.release();
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
  }
  void mark_renamed() { armed_ = false; }

private:
  int dir_fd_;
  std::string name_;
  UniqueFd fd_;
  bool armed_ = true;
};

// A name of the temporary file's form with 16 random hexadecimal digits.
[[nodiscard]] FsResult<std::string> random_temp_name() {
  unsigned char bytes[8];
  ssize_t n;
  do {
    n = ::getrandom(bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof bytes)) return fail_fs(FsError::io_errno(errno));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".lm-write-";
  for (unsigned char b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xf]);
  }
  return name + ".tmp";
}

// Creates the temporary file exclusively: O_EXCL with O_NOFOLLOW never opens what is already
// there, so a link planted at the name cannot redirect the write. A leftover of an interrupted
// write (or a planted link) is removed itself, never followed, and the fixed name used again.
// What may not be removed there (a folder, or another user's entry in a sticky folder) keeps
// the name: the file is then made under a random name of the same form beside the target.
[[nodiscard]] FsResult<TempFile> create_temp(int dir_fd, std::string name, mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir_fd, name.c_str(), kFlags, mode);
  bool taken = fd < 0 && errno == EEXIST;
  if (taken && ::unlinkat(dir_fd, name.c_str(), 0) == 0) {
    fd = ::openat(dir_fd, name.c_str(), kFlags, mode);
    taken = fd < 0 && errno == EEXIST;
  }
  // Still taken: random names, each tried once, until one is free.
  for (int attempt = 0; taken && attempt < 16; ++attempt) {
    auto random = random_temp_name();
    LM_TRY(random);
    name = std::move(*random);
    fd = ::openat(dir_fd, name.c_str(), kFlags, mode);
    taken = fd < 0 && errno == EEXIST;
  }
  if (fd < 0) return fail_fs(FsError::io_errno(errno));
  return TempFile(dir_fd, std::move(name), UniqueFd(fd));
}

[[nodiscard]] FsResult<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_fs(FsError::io_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Streams the new content into `out`: the old bytes before `offset`, `inserted`, the old bytes
// after `offset + old_length`. The old file is hashed again on the way, so a change made to it
// since the precondition was checked is seen.
struct Streamed {
  std::string new_sha256;
  std::uint64_t new_size = 0;
  std::string old_sha256;
  std::uint64_t old_size = 0;
};

[[nodiscard]] FsResult<Streamed> stream_new_content(int old_fd, std::uint64_t offset,
                                                    std::uint64_t old_length,
                                                    std::string_view inserted, int out) {
  Sha256 new_hash;
  Sha256 old_hash;
  Streamed s;
  if (old_fd >= 0 && ::lseek(old_fd, 0, SEEK_SET) != 0) return fail_fs(FsError::io_errno(errno));
  std::vector<char> chunk(kHashChunkBytes);
  // Copies (or with `keep` false, only hashes) up to `count` old bytes.
  auto pump = [&](std::uint64_t count, bool keep) -> FsResult<void> {
    while (old_fd >= 0 && count > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), count));
      ssize_t n = ::read(old_fd, chunk.data(), want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail_fs(FsError::io_errno(errno));
      }
      if (n == 0) break;
      auto got = static_cast<std::size_t>(n);
      old_hash.update(chunk.data(), got);
      s.old_size += got;
      count -= got;
      if (!keep) continue;
      new_hash.update(chunk.data(), got);
      s.new_size += got;
      if (auto w = write_all(out, chunk.data(), got); !w) return w;
    }
    return {};
  };
  LM_TRY(pump(offset, true));
  new_hash.update(inserted);
  s.new_size += inserted.size();
  LM_TRY(write_all(out, inserted.data(), inserted.size()));
  LM_TRY(pump(old_length, false));
  LM_TRY(pump(std::numeric_limits<std::uint64_t>::max(), true));
  s.new_sha256 = new_hash.finish_hex();
  s.old_sha256 = old_hash.finish_hex();
  return s;
}

} // namespace

FsResult<FsWriteRangeResult> fs_write_range(PairedRootState& state, std::string_view rel_path,
                                            const WriteRange& write) {
  auto target = resolve_in_paired_root(state, rel_path);
  LM_TRY(target);
  auto inserted = base64_decode_strict(write.new_bytes_b64);
  if (!inserted) return fail_fs(FsError::validation("new_bytes_b64 is not valid base64"));
  if (inserted->size() > kMaxWriteBytes)
    return fail_fs(FsError::limit_exceeded(kMaxWriteBytesName));
  const RootDir root(target->paired_root.held);
  const std::string& rel = target->rel;

  // The current content: a missing file is empty; only a regular file is read.
  int open_errno = 0;
  std::optional<OpenedFile> current;
  FileDigest current_digest{sha256_hex(""), 0};
  if (auto file = root.open_regular(rel, &open_errno)) {
    // A file too large to hash is also too large to copy into its replacement.
    if (static_cast<std::uint64_t>(file->st.st_size) > kMaxHashBytes)
      return fail_fs(FsError::limit_exceeded(kMaxHashBytesName));
    auto digest = sha256_fd(file->fd.get());
    LM_TRY(digest);
    current_digest = std::move(*digest);
    current = std::move(*file);
  } else if (open_errno != ENOENT && open_errno != ENOTDIR) {
    return fail_fs(file.error());
  }
  if (!digest_matches(write.if_match_sha256, current_digest.sha256))
    return fail_fs(FsError::precondition_failed());
  if (write.offset > std::numeric_limits<std::uint64_t>::max() - write.old_length) {
    return fail_fs(FsError::validation("offset + old_length overflow"));
  }
  if (write.offset + write.old_length > current_digest.size)
    return fail_fs(FsError::validation("write range out of bounds"));

  std::size_t slash = rel.rfind('/');
  if (rel.empty()) return fail_fs(FsError::validation("target has no parent dir"));
  std::string parent_rel = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto parent = open_parent(root, parent_rel);
  LM_TRY(parent);

  // A replaced file keeps its permission bits; a new one gets the usual 0666 less the umask.
  auto temp = create_temp(parent->get(), temp_name(rel_path), current ? 0600 : 0666);
  LM_TRY(temp);
  if (current && ::fchmod(temp->fd(), current->st.st_mode & 07777) != 0)
    return fail_fs(FsError::io_errno(errno));
  auto streamed = stream_new_content(current ? current->fd.get() : -1, write.offset,
                                     write.old_length, *inserted, temp->fd());
  LM_TRY(streamed);
  if (streamed->old_size != current_digest.size || streamed->old_sha256 != current_digest.sha256) {
    return fail_fs(FsError::precondition_failed()); // changed by someone else meanwhile
  }
  if (::fsync(temp->fd()) != 0) return fail_fs(FsError::io_errno(errno));
  if (int err = temp->close(); err != 0) return fail_fs(FsError::io_errno(err));
  if (::renameat(parent->get(), temp->name().c_str(), parent->get(), name.c_str()) != 0) {
    return fail_fs(FsError::io_errno(errno));
  }
  temp->mark_renamed();
  // Make the rename itself durable. The file is already replaced; a failure here is logged,
  // not reported as a failed write.
  if (::fsync(parent->get()) != 0) {
    log::warn(kLogTarget, {{"message", "fsync of folder after rename failed"},
                           {"error", std::strerror(errno)}});
  }
  return FsWriteRangeResult{std::move(streamed->new_sha256), streamed->new_size,
                            target->paired_root.confinement()};
}

} // namespace lm::fs
