// What the file commands report about one entry, and the streaming digest of an open file.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/fs/fs_error.h"

namespace lm::fs {

enum class EntryKind { kFile, kDir, kSymlink };

// "file", "dir", "symlink".
std::string_view entry_kind_text(EntryKind kind);

struct EntryMetadata {
  EntryKind kind = EntryKind::kFile;
  std::uint64_t size = 0; // folders report 0
  double mtime_ms = 0;    // milliseconds since 1970 with a fraction; 0 before 1970
};

// The metadata of an entry from its own lstat: a link is "symlink", a folder "dir", anything
// else "file".
EntryMetadata entry_metadata(const struct stat& st);

// (s + n / 1e9) * 1000 in double precision; 0 for a time before 1970.
double mtime_ms_of(const struct timespec& t);

inline constexpr std::size_t kHashChunkBytes = std::size_t{64} * 1024;

// The largest file the commands hash whole (4 GiB, a few seconds of work): fs_stat leaves the
// digest of a larger file out, fs_read_range and fs_write_range refuse one with kLimitExceeded
// "MAX_HASH_BYTES". Anyone who can write the folder can plant a sparse file of a terabyte,
// whose digest would hold the file commands for a quarter of an hour.
inline constexpr std::uint64_t kMaxHashBytes = std::uint64_t{4} << 30;

struct FileDigest {
  std::string sha256;
  std::uint64_t size = 0;
};

// Reads `fd` from its current position to the end in 64 KiB chunks, hashing every byte; the
// digest and the number of bytes read. A failed read: kIo with the system text; more than
// kMaxHashBytes (a file that grew past the limit while read): kLimitExceeded "MAX_HASH_BYTES".
[[nodiscard]] FsResult<FileDigest> sha256_fd(int fd);

} // namespace lm::fs
