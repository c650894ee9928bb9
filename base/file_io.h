// File primitives for files the program keeps itself: whole-file reads, and replacement through
// a temporary file (exclusive, no-follow, 0600, fsync, rename, fsync of the folder) so a failed
// or interrupted write never leaves a half-written identity or salt behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

namespace lm::files {

// Every failure is kIo with the text "<path>: <the operating system's text>", naming the file or
// folder that could not be read, created or written (the folder, when no file could be made in
// it), so that a user can tell where to look.

// The file's bytes; nullopt only when the file (or a folder above it) does not exist.
[[nodiscard]] Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

// Whether the path exists (lstat); kIo when that cannot be told.
[[nodiscard]] Result<bool> path_exists(const std::filesystem::path& path);

// Replaces `path` with `bytes` (mode 0600). The temporary file is removed on every failure.
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

// Creates `path` with `bytes` unless it already exists; false when another writer got there first
// (its content is then left alone).
[[nodiscard]] Result<bool> create_file_once(const std::filesystem::path& path,
                                            std::span<const std::uint8_t> bytes);

// An exclusive lock (flock) on the folder, held until the descriptor is closed; blocks while
// another process holds it. kIo when the folder cannot be opened or locked.
[[nodiscard]] Result<UniqueFd> lock_folder(const std::filesystem::path& folder);

// Removes what replace_file and create_file_once leave beside `path` when the writing process
// dies between writing a temporary file and renaming it: "." + file name + "." + six letters or
// digits. Only while every writer of `path` holds the folder's lock (lock_folder) is such a file
// known to be a dead writer's. Returns how many were removed.
[[nodiscard]] Result<std::size_t> remove_leftover_temps(const std::filesystem::path& path);

// Creates the folder (mode 0700) and its missing parents; an existing folder is fine. A failure
// names the first folder that could not be made.
[[nodiscard]] Result<void> make_private_dirs(const std::filesystem::path& path);
// The same with the usual mode (0777 less the umask) for the folder itself.
[[nodiscard]] Result<void> make_dirs(const std::filesystem::path& path);

} // namespace lm::files
