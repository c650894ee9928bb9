#include "base/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"

namespace lm::files {
namespace {

// "<path>: <the operating system's text>": every failure names the file or folder it met.
tl::unexpected<Error> os_error(const std::filesystem::path& path, int err) {
  return fail(ErrorCode::kIo, path.string(), ": ", std::strerror(err));
}

using Fd = UniqueFd;

[[nodiscard]] Result<void> write_all(const std::filesystem::path& path, int fd,
                                     std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(path, errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The six characters mkostemp puts in place of "XXXXXX".
constexpr std::size_t kTempSuffixBytes = 6;

bool is_temp_suffix(std::string_view s) {
  if (s.size() != kTempSuffixBytes) return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// A new temporary file beside `path`, written and flushed; its name is returned.
[[nodiscard]] Result<std::string> write_temp(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes) {
  std::string templ = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkostemp opens with O_CREAT | O_EXCL and mode 0600: a planted file or link is never reused.
  int raw = ::mkostemp(templ.data(), O_CLOEXEC);
  // No file can be made in the folder: the folder is what the user has to look at.
  if (raw < 0) return os_error(path.parent_path(), errno);
  Fd fd(raw);
  auto written = write_all(path, fd.get(), bytes);
  if (written && ::fsync(fd.get()) != 0) written = os_error(path, errno);
  if (written && fd.close() != 0) written = os_error(path, errno);
  if (!written) {
    ::unlink(templ.c_str());
    return tl::unexpected(std::move(written).error());
  }
  return templ;
}

void sync_folder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd); // best effort: the rename itself has happened
  ::close(fd);
}

} // namespace

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return os_error(path, errno);
  }
  Fd fd(raw);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>{std::move(out)};
}

Result<bool> path_exists(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return os_error(path, errno);
}

Result<void> replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  LM_TRY_ASSIGN(std::string temp, write_temp(path, bytes));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return os_error(path, err);
  }
  sync_folder(path.parent_path());
  return {};
}

Result<bool> create_file_once(const std::filesystem::path& path,
                              std::span<const std::uint8_t> bytes) {
  LM_TRY_ASSIGN(std::string temp, write_temp(path, bytes));
  // link() refuses an existing name, so two first writers cannot replace each other's file.
  int rc = ::link(temp.c_str(), path.c_str());
  int err = errno;
  ::unlink(temp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return os_error(path, err);
  }
  sync_folder(path.parent_path());
  return true;
}

Result<UniqueFd> lock_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return os_error(folder, errno);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return os_error(folder, errno);
  }
  return fd;
}

Result<std::size_t> remove_leftover_temps(const std::filesystem::path& path) {
  const std::string prefix = "." + path.filename().string() + ".";
  UniqueFd dir_fd(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return os_error(path.parent_path(), errno);
  DIR* dir = ::fdopendir(dir_fd.get());
  if (dir == nullptr) return os_error(path.parent_path(), errno);
  const int fd = dir_fd.release(); // closedir closes it
  std::size_t removed = 0;
  int err = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || !is_temp_suffix(name.substr(prefix.size()))) continue;
    // unlinkat without AT_REMOVEDIR removes a file or a link, never what a link points to.
    if (::unlinkat(fd, entry->d_name, 0) == 0) {
      ++removed;
    } else if (errno != ENOENT) {
      err = errno;
    }
  }
  ::closedir(dir);
  if (err != 0) return os_error(path.parent_path(), err);
  return removed;
}

namespace {

[[nodiscard]] Result<void> make_dirs_with(const std::filesystem::path& path, mode_t last_mode) {
  // The missing folders, from the innermost out; the first that cannot be made is named.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return os_error(at, ENOTDIR);
      break;
    }
    // Below a file there is nothing to make: walking on up names the file in the way.
    if (errno != ENOENT && errno != ENOTDIR) return os_error(at, errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  std::reverse(missing.begin(), missing.end()); // outermost first
  for (const auto& folder : missing) {
    const mode_t mode = folder == path ? last_mode : 0777;
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return os_error(folder, errno);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(path, errno);
  if (!S_ISDIR(st.st_mode)) return os_error(path, ENOTDIR);
  return {};
}

} // namespace

Result<void> make_private_dirs(const std::filesystem::path& path) {
  return make_dirs_with(path, 0700);
}

Result<void> make_dirs(const std::filesystem::path& path) {
  return make_dirs_with(path, 0777);
}

} // namespace lm::files
