// fs_stat and fs_read_range.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "src/fs/digest.h"
#include "src/fs/fs_commands.h"
#include "src/fs/root_dir.h"

namespace lm::fs {
namespace {

struct Opened {
  RootDir root;
  std::string rel;
  PairedRoot paired_root;
};

[[nodiscard]] FsResult<Opened> open_target(PairedRootState& state, std::string_view rel_path) {
  auto target = resolve_in_paired_root(state, rel_path);
  LM_TRY(target);
  RootDir root(target->paired_root.held);
  return Opened{std::move(root), std::move(target->rel), std::move(target->paired_root)};
}

// Reads `fd` to its end once, hashing every byte and keeping those of [offset, offset + cap).
// Stops early (reporting `over_limit`) once more than kMaxReadBytes would have to be kept.
struct Capture {
  FileDigest digest;
  std::string bytes;
  bool over_limit = false;
};

[[nodiscard]] FsResult<Capture> hash_and_capture(int fd, std::uint64_t offset, std::uint64_t cap,
                                                 std::uint64_t size_hint) {
  Capture out;
  if (offset < size_hint)
    out.bytes.reserve(static_cast<std::size_t>(std::min(cap, size_hint - offset)));
  std::vector<char> chunk(kHashChunkBytes);
  Sha256 hash;
  std::uint64_t pos = 0;
  while (true) {
    std::size_t kept = out.bytes.size();
    bool capturing = pos >= offset && kept < cap;
    // Read straight into the reply's buffer while it has room, so the digest is taken from the
    // very bytes returned and nothing is copied; past its room (the file grew, or the one byte
    // that shows a range over the limit) read into the chunk and append from there.
    bool direct = capturing && out.bytes.capacity() > kept;
    char* dst = chunk.data();
    std::size_t want = kHashChunkBytes;
    if (direct) {
      want = static_cast<std::size_t>(
          std::min<std::uint64_t>({want, cap - kept, out.bytes.capacity() - kept}));
      out.bytes.resize(kept + want);
      dst = out.bytes.data() + kept;
    } else if (pos < offset) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, offset - pos));
    }
    ssize_t n;
    do {
      n = ::read(fd, dst, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail_fs(FsError::io_errno(errno));
    if (direct) out.bytes.resize(kept + static_cast<std::size_t>(n));
    if (n == 0) break;
    hash.update(dst, static_cast<std::size_t>(n));
    if (capturing && !direct) {
      out.bytes.append(dst, static_cast<std::size_t>(std::min<std::uint64_t>(
                                static_cast<std::uint64_t>(n), cap - kept)));
    }
    pos += static_cast<std::uint64_t>(n);
    if (pos > kMaxHashBytes) return fail_fs(FsError::limit_exceeded(kMaxHashBytesName));
    if (out.bytes.size() > kMaxReadBytes) {
      out.over_limit = true;
      return out;
    }
  }
  out.digest = {hash.finish_hex(), pos};
  return out;
}

} // namespace

FsResult<FsStatResult> fs_stat(PairedRootState& state, std::string_view rel_path) {
  auto target = open_target(state, rel_path);
  LM_TRY(target);
  FsStatResult out;
  out.confinement = target->paired_root.confinement();
  struct stat st {};
  int r = target->root.lstat_beneath(target->rel, st);
  if (r == -ENOENT || r == -ENOTDIR) return out; // nothing there: exists false
  if (r < 0) return fail_fs(open_error(-r));
  EntryMetadata meta = entry_metadata(st);
  out.exists = true;
  out.kind = meta.kind;
  out.size = meta.size;
  out.mtime_ms = meta.mtime_ms;
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxHashBytes) {
    // A file that cannot be hashed (or is too large to) is reported without a digest.
    if (auto file = target->root.open_regular(target->rel)) {
      if (auto digest = sha256_fd(file->fd.get())) out.sha256 = std::move(digest->sha256);
    }
  }
  return out;
}

FsResult<FsReadRangeResult> fs_read_range(PairedRootState& state, std::string_view rel_path,
                                          const ReadRange& range) {
  auto target = open_target(state, rel_path);
  LM_TRY(target);
  auto file = target->root.open_regular(target->rel);
  LM_TRY(file);
  // A requested length over the limit fails whatever the file's size.
  if (range.length && *range.length > kMaxReadBytes)
    return fail_fs(FsError::limit_exceeded(kMaxReadBytesName));
  if (static_cast<std::uint64_t>(file->st.st_size) > kMaxHashBytes)
    return fail_fs(FsError::limit_exceeded(kMaxHashBytesName));
  std::uint64_t cap = range.length ? *range.length : kMaxReadBytes + 1;
  auto capture = hash_and_capture(file->fd.get(), range.offset, cap,
                                  static_cast<std::uint64_t>(file->st.st_size));
  LM_TRY(capture);
  if (capture->over_limit) return fail_fs(FsError::limit_exceeded(kMaxReadBytesName));
  std::uint64_t total = capture->digest.size;
  std::uint64_t requested =
      range.length ? *range.length : (range.offset > total ? 0 : total - range.offset);
  if (requested > kMaxReadBytes) return fail_fs(FsError::limit_exceeded(kMaxReadBytesName));
  if (range.offset > total) return fail_fs(FsError::validation("offset beyond end of file"));
  FsReadRangeResult out;
  out.sha256 = std::move(capture->digest.sha256);
  out.total_size = total;
  out.eof = range.offset + capture->bytes.size() >= total;
  out.bytes = std::move(capture->bytes);
  out.confinement = target->paired_root.confinement();
  return out;
}

} // namespace lm::fs
