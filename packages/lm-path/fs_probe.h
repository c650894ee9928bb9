// The file-system queries path confinement makes, behind an interface so tests can inject
// failures; RealFsProbe answers them from the running system.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace lm::path {

// A canonical absolute path, or the name of the failure ("ENOENT", "errno_20", ...).
using Canonical = tl::expected<std::string, std::string>;

// Thread rule: implementations hold no per-call state; any thread may call them at any time.
class FsProbe {
public:
  virtual ~FsProbe() = default;
  // The canonical absolute path of `path`, every link along it resolved.
  virtual Canonical canonicalize(const std::string& path) const = 0;
  // Whether the entry itself (a final link not followed) can be seen.
  virtual bool exists(const std::string& path) const = 0;
  // Whether the entry itself is a symbolic link.
  virtual bool is_symlink(const std::string& path) const = 0;
  // Whether the path, following links, is a directory. Every failure gives false.
  virtual bool is_dir(const std::string& path) const = 0;
};

// realpath(3) for canonicalize, lstat(2) for exists and is_symlink, stat(2) for is_dir.
// Stateless: one value serves every caller.
class RealFsProbe final : public FsProbe {
public:
  Canonical canonicalize(const std::string& path) const override;
  bool exists(const std::string& path) const override;
  bool is_symlink(const std::string& path) const override;
  bool is_dir(const std::string& path) const override;
};

// The name of an operating-system failure: "ENOENT" for a missing entry, "EACCES" for a refused
// one (EACCES, EPERM), "ETIMEDOUT" for a timeout, else "errno_" and the number.
std::string io_error_name(int error_number);

// The name for a path that cannot be handed to the system at all (an embedded NUL byte).
inline constexpr std::string_view kInvalidInputName = "InvalidInput";

} // namespace lm::path
