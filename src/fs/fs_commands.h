// The six paired-folder commands: bind_paired_root, fs_stat, fs_read_range, fs_write_range,
// fs_list and fs_watch. Each blocks until done and answers a typed result or an FsError; the
// dispatcher runs them on the file queue (one at a time, in the order of the calls, off the
// window's thread) and the arms turn them into page JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "src/fs/entry.h"
#include "src/fs/fs_args.h"
#include "src/fs/fs_error.h"
#include "src/fs/paired_root.h"

namespace lm::platform {
class FsScope;
}

namespace lm::fs {

inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{8} * 1024 * 1024;
inline constexpr std::uint64_t kMaxWriteBytes = std::uint64_t{8} * 1024 * 1024;
inline constexpr std::size_t kMaxListEntries = 5000;
inline constexpr std::uint64_t kMaxListBytes = std::uint64_t{4} * 1024 * 1024;

struct BindPairedRootResult {
  std::string root_fingerprint;
  std::string pairing_id;
};

struct FsStatResult {
  bool exists = false;
  std::optional<EntryKind> kind;
  std::uint64_t size = 0;
  double mtime_ms = 0;
  std::optional<std::string> sha256; // files that could be hashed only
  Confinement confinement;
};

struct FsReadRangeResult {
  std::string sha256; // of the whole file, over the same bytes the range was taken from
  std::uint64_t total_size = 0;
  std::string bytes; // the range read; base64 on the wire (bytes_base64)
  bool eof = false;
  Confinement confinement;
};

struct FsWriteRangeResult {
  std::string new_sha256;
  std::uint64_t new_size = 0;
  Confinement confinement;
};

struct ListEntry {
  std::string rel_path;
  EntryKind kind = EntryKind::kFile;
  std::uint64_t size = 0;
  double mtime_ms = 0;
};

struct FsListResult {
  std::vector<ListEntry> entries;
  Confinement confinement;
};

struct FsWatchResult {
  std::string watch_id;
  Confinement confinement;
};

// Checks the folder and the page's fingerprint of it, binds it (replacing any earlier root) and
// adds it recursively to `scope` when one is given. A scope failure is reported as kIo after
// the binding has taken effect.
[[nodiscard]] FsResult<BindPairedRootResult>
bind_paired_root(platform::FsScope* scope, PairedRootState& state, const PairingMetadata& metadata);

// Whether the entry exists, its kind, size, modification time and, for a regular file, digest.
[[nodiscard]] FsResult<FsStatResult> fs_stat(PairedRootState& state, std::string_view rel_path);

// A range of a regular file (at most 8 MiB) with the digest of the whole file, hashed and read
// in one pass over one descriptor.
[[nodiscard]] FsResult<FsReadRangeResult>
fs_read_range(PairedRootState& state, std::string_view rel_path, const ReadRange& range);

// Replaces a range of a regular file (creating it and its folders when missing) if the file's
// digest equals `if_match_sha256`; the new content goes to ".lm-write-<16 hex>.tmp" beside the
// target and replaces it by rename, so the target is always wholly old or wholly new.
[[nodiscard]] FsResult<FsWriteRangeResult>
fs_write_range(PairedRootState& state, std::string_view rel_path, const WriteRange& write);

// The entries of a folder ("" is the root), depth first with `recursive`; all or nothing within
// 5,000 entries and 4 MiB of summed sizes.
[[nodiscard]] FsResult<FsListResult> fs_list(PairedRootState& state, std::string_view rel_path,
                                             const ListOpts& opts);

// sha256_hex of "<pairing_id>:<rel_path>:<true|false>" once the path passes the path rules.
[[nodiscard]] FsResult<FsWatchResult> fs_watch(PairedRootState& state, std::string_view rel_path,
                                               bool recursive);

// Whether a file name matches the listing's pattern: "*" all, "" none, "*x" a suffix, "x*" a
// prefix, else the exact name; byte for byte.
bool glob_matches(std::string_view pattern, std::string_view name);

// The replies as page JSON, members in field order.
void write_json(json::Writer& w, const Confinement& c);
void write_json(json::Writer& w, const BindPairedRootResult& r);
void write_json(json::Writer& w, const FsStatResult& r);
void write_json(json::Writer& w, const FsWriteRangeResult& r);
void write_json(json::Writer& w, const ListEntry& e);
void write_json(json::Writer& w, const FsListResult& r);
void write_json(json::Writer& w, const FsWatchResult& r);

// The reply as the JSON text the page receives.
template <class T> std::string reply_text(const T& result) {
  std::string out;
  json::Writer w(out);
  write_json(w, result);
  return out;
}
// A read's reply: its base64 written straight into the reply instead of passing up to 11 MB
// through the escaping writer.
std::string reply_text(const FsReadRangeResult& result);
// A listing's reply, its text reserved up front for up to 5,000 entries.
std::string reply_text(const FsListResult& result);

} // namespace lm::fs
