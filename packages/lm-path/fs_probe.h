// The file-system queries path confinement makes, behind an interface so tests can inject
// failures; RealFsProbe answers them from the running system.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lm::path {

// A canonical absolute path, or the name of the failure ("ENOENT", "errno_20", ...).
using Canonical = tl::expected<std::string, std::string>;

// What a walk found at one name of a path (see FsProbe::walk).
struct WalkStep {
  enum class Kind : std::uint8_t { kMissing, kEntry, kLink };
  Kind kind = Kind::kMissing;
  // For a link, the canonical path of its target or the failure's name; for an entry, set only
  // when its canonical path differs from the path asked about.
  std::optional<Canonical> canonical;
};

// A walk down from a canonical folder, one name at a time; the walk's own state lives here, so
// each step costs the same whatever the depth.
class FsWalk {
public:
  virtual ~FsWalk() = default;
  // `name` in the folder reached so far; `path` is that folder's path joined with `name`. The
  // walk moves on to the entry (a link's target). `last`: no step follows.
  virtual WalkStep step(const std::string& path, std::string_view name, bool last) = 0;
};

// Thread rule: implementations hold no per-call state; any thread may call them at any time.
class FsProbe {
public:
  virtual ~FsProbe() = default;
  // The canonical absolute path of `path`, every link along it resolved.
  [[nodiscard]] virtual Canonical canonicalize(const std::string& path) const = 0;
  // Whether the entry itself (a final link not followed) can be seen.
  virtual bool exists(const std::string& path) const = 0;
  // Whether the entry itself is a symbolic link.
  virtual bool is_symlink(const std::string& path) const = 0;
  // Whether the path, following links, is a directory. Every failure gives false.
  virtual bool is_dir(const std::string& path) const = 0;
  // A walk beneath `canonical_root`. The default asks the four calls above of each joined path
  // in turn: is_symlink, then exists, then canonicalize.
  virtual std::unique_ptr<FsWalk> walk(const std::string& canonical_root) const;
};

// The system calls RealFsProbe makes, one member each, so that a test can count them. Each
// returns what the call returns and leaves errno as the call set it.
class FsCalls {
public:
  virtual ~FsCalls() = default;
  virtual int fstatat(int dir_fd, const char* path, struct stat* st, int flags) const;
  virtual int openat(int dir_fd, const char* path, int flags) const;
  virtual ssize_t readlinkat(int dir_fd, const char* path, char* buf, std::size_t size) const;
  virtual int close(int fd) const;
};

// The calls as the system makes them.
const FsCalls& system_fs_calls();

// The running system's answers. canonicalize opens the path (O_PATH) and reads the name the
// kernel gives the opened entry (its /proc/self/fd link), falling back to realpath(3) where
// /proc is not there; exists and is_symlink are lstat, is_dir is stat. Its walk holds a
// descriptor on the folder reached so far and looks at each name relative to it, so a step
// costs a fixed number of calls (a lookup, an open, a close, and the name of a link's target)
// however deep the folder lies. Stateless: one value serves every caller.
class RealFsProbe final : public FsProbe {
public:
  RealFsProbe() : calls_(&system_fs_calls()) {}
  // Over other calls (a counting test's); `calls` must outlive the probe.
  explicit RealFsProbe(const FsCalls& calls) : calls_(&calls) {}

  [[nodiscard]] Canonical canonicalize(const std::string& path) const override;
  // canonicalize of `name` in the folder open on `dir_fd`, the kernel resolving it from that
  // folder; `path` (the folder's path joined with `name`) serves only where /proc cannot name
  // what was opened.
  [[nodiscard]] Canonical canonicalize_at(int dir_fd, const std::string& name,
                                          const std::string& path) const;
  bool exists(const std::string& path) const override;
  bool is_symlink(const std::string& path) const override;
  bool is_dir(const std::string& path) const override;
  std::unique_ptr<FsWalk> walk(const std::string& canonical_root) const override;
  // A walk beneath the folder open on `root_fd` (the caller keeps it; the walk holds its own
  // duplicate). Names are looked up through descriptors only (one that cannot be reached so
  // counts as missing); a link's target is named by the kernel (by its path only where /proc
  // cannot tell). What the names lead to is opened beneath the folder by the caller.
  std::unique_ptr<FsWalk> walk_held(int root_fd) const;

  const FsCalls& calls() const { return *calls_; }

private:
  const FsCalls* calls_;
};

// The name of an operating-system failure: "ENOENT" for a missing entry, "EACCES" for a refused
// one (EACCES, EPERM), "ETIMEDOUT" for a timeout, else "errno_" and the number.
std::string io_error_name(int error_number);

// The name for a path that cannot be handed to the system at all (an embedded NUL byte).
inline constexpr std::string_view kInvalidInputName = "InvalidInput";

} // namespace lm::path
