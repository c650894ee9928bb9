#include "lm-path/fs_probe.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace lm::path {
namespace {

bool has_nul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

} // namespace

std::string io_error_name(int error_number) {
  switch (error_number) {
  case ENOENT:
    return "ENOENT";
  case EACCES:
  case EPERM:
    return "EACCES";
  case ETIMEDOUT:
    return "ETIMEDOUT";
  default:
    return "errno_" + std::to_string(error_number);
  }
}

Canonical RealFsProbe::canonicalize(const std::string& path) const {
  if (has_nul(path)) return tl::unexpected(std::string(kInvalidInputName));
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return tl::unexpected(io_error_name(errno));
  return std::string(resolved.get());
}

bool RealFsProbe::exists(const std::string& path) const {
  struct stat st;
  return !has_nul(path) && ::lstat(path.c_str(), &st) == 0;
}

bool RealFsProbe::is_symlink(const std::string& path) const {
  struct stat st;
  return !has_nul(path) && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool RealFsProbe::is_dir(const std::string& path) const {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace lm::path
