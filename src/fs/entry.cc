#include "src/fs/entry.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "src/fs/digest.h"

namespace lm::fs {

std::string_view entry_kind_text(EntryKind kind) {
  switch (kind) {
  case EntryKind::kFile:
    return "file";
  case EntryKind::kDir:
    return "dir";
  case EntryKind::kSymlink:
    return "symlink";
  }
  return "file";
}

double mtime_ms_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return (static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9) * 1000;
}

EntryMetadata entry_metadata(const struct stat& st) {
  EntryMetadata out;
  if (S_ISLNK(st.st_mode)) {
    out.kind = EntryKind::kSymlink;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = EntryKind::kDir;
  }
  out.size = out.kind == EntryKind::kDir ? 0 : static_cast<std::uint64_t>(st.st_size);
  out.mtime_ms = mtime_ms_of(st.st_mtim);
  return out;
}

FsResult<FileDigest> sha256_fd(int fd) {
  std::vector<char> chunk(kHashChunkBytes);
  Sha256 hash;
  FileDigest out;
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_fs(FsError::io_errno(errno));
    }
    if (n == 0) break;
    hash.update(chunk.data(), static_cast<std::size_t>(n));
    out.size += static_cast<std::uint64_t>(n);
    if (out.size > kMaxHashBytes) return fail_fs(FsError::limit_exceeded(kMaxHashBytesName));
  }
  out.sha256 = hash.finish_hex();
  return out;
}

} // namespace lm::fs
