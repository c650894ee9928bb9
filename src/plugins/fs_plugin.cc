#include "src/plugins/fs_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "src/core/page_args.h"
#include "src/fs/root_dir.h"
#include "src/plugins/plugin_support.h"

namespace lm::app {
namespace {

tl::unexpected<Error> io_error(std::string_view command, std::string_view path, int err) {
  return fail(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, command, " ", path, ": ",
              std::strerror(err));
}

tl::unexpected<Error> forbidden(std::string_view path) {
  return fail(ErrorCode::kConfinement, "forbidden path: ", path);
}

[[nodiscard]] Result<std::string> path_arg(const json::Generic& args, std::string_view key,
                                           std::string_view command) {
  return page_args::read_key(command, args, key, plugin_path);
}

// A page's path once the scope admits it, held open at its admitted folder: every later open
// goes through the kernel's confinement beneath that folder (openat2 RESOLVE_BENEATH, or the
// no-follow walk), so what is opened is the path that was checked even if a folder on the way
// is swapped for a link in between.
class ScopedTarget {
public:
  [[nodiscard]] static Result<ScopedTarget> make(const FsPathScope& scope, std::string page_path,
                                                 std::string_view command, FinalLink final) {
    auto admitted = scope.admit(page_path, final);
    if (!admitted) {
      if (admitted.error().code == ErrorCode::kNotFound)
        return io_error(command, page_path, ENOENT);
      return tl::unexpected(admitted.error());
    }
    // A held folder is reached through its own descriptor, never by its path again.
    int fd = admitted->held ? ::fcntl(admitted->held->fd(), F_DUPFD_CLOEXEC, 0)
                            : ::open(admitted->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return io_error(command, page_path, errno);
    return ScopedTarget(std::move(page_path), std::string(command), std::move(*admitted),
                        UniqueFd(fd));
  }

  const std::string& page_path() const { return page_path_; }
  const std::string& relative() const { return admitted_.relative; }

  // The error of a failed open or call: a refusal by the confinement is the scope's refusal.
  tl::unexpected<Error> error(int err) const {
    if (err == EXDEV || err == ELOOP) return forbidden(page_path_);
    return io_error(command_, page_path_, err);
  }

  // Opens the resolved path beneath the folder; a final link is never followed (the resolved
  // path holds none, so one found there was planted since). Descriptor or -errno.
  int open(int flags, mode_t mode = 0) const {
    return fs::open_beneath_dir(root_.get(), admitted_.relative, flags | O_NOFOLLOW | O_CLOEXEC,
                                mode);
  }

  // The folder holding the final entry and the entry's name, for calls that act on the entry
  // itself. The admitted folder itself is reached through its own parent (the folder's path is
  // the program's, not the page's); a held folder only while that parent still holds it there.
  [[nodiscard]] Result<std::pair<UniqueFd, std::string>> parent() const {
    const std::string& rel = admitted_.relative;
    if (rel.empty()) {
      std::filesystem::path root(admitted_.root);
      if (!root.has_parent_path() || root == root.root_path()) return forbidden(page_path_);
      if (admitted_.held) {
        int fd = path::open_dir_no_links(root.parent_path().string());
        if (fd < 0) return error(-fd);
        UniqueFd parent_fd(fd);
        struct stat st {};
        if (::fstatat(fd, root.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !admitted_.held->is(st)) {
          return fail(ErrorCode::kConfinement, "forbidden path: ", page_path_,
                      " (the folder was moved or replaced since it was allowed)");
        }
        return std::pair{std::move(parent_fd), root.filename().string()};
      }
      int fd = ::open(root.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) return error(errno);
      return std::pair{UniqueFd(fd), root.filename().string()};
    }
    std::size_t slash = rel.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : rel.substr(0, slash);
    std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    int fd = fs::open_beneath_dir(root_.get(), dir, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return error(-fd);
    return std::pair{UniqueFd(fd), std::move(name)};
  }

  int root_fd() const { return root_.get(); }
  // The held folder the path was admitted beneath, or null.
  const path::HeldRoot* held() const { return admitted_.held.get(); }

private:
  ScopedTarget(std::string page_path, std::string command, AdmittedPath admitted, UniqueFd root)
      : page_path_(std::move(page_path)), command_(std::move(command)),
        admitted_(std::move(admitted)), root_(std::move(root)) {}

  std::string page_path_;
  std::string command_;
  AdmittedPath admitted_;
  UniqueFd root_;
};

[[nodiscard]] Result<ScopedTarget> scoped(const FsPathScope& scope, const json::Generic& args,
                                          std::string_view key, std::string_view command,
                                          FinalLink final = FinalLink::kFollow) {
  LM_TRY_ASSIGN(std::string path, path_arg(args, key, command));
  return ScopedTarget::make(scope, std::move(path), command, final);
}

std::int64_t ms_of(const timespec& t) {
  return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// An entry's record as JSON text, members in byte order of their names.
std::string file_info(const struct stat& st) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("atime", ms_of(st.st_atim));
  w.field("birthtime", nullptr);
  w.field("gid", static_cast<std::uint32_t>(st.st_gid));
  w.field("isDirectory", S_ISDIR(st.st_mode));
  w.field("isFile", S_ISREG(st.st_mode));
  w.field("isSymlink", S_ISLNK(st.st_mode));
  w.field("mode", static_cast<std::uint32_t>(st.st_mode));
  w.field("mtime", ms_of(st.st_mtim));
  w.field("readonly", (st.st_mode & S_IWUSR) == 0);
  w.field("size", static_cast<std::uint64_t>(st.st_size));
  w.field("uid", static_cast<std::uint32_t>(st.st_uid));
  w.close_object();
  return out;
}

// Opens a regular file without blocking on a FIFO or acting on a device: looked at first
// through a path descriptor, then opened with `flags`, and refused when the two differ.
[[nodiscard]] Result<UniqueFd> open_regular(const ScopedTarget& target, std::string_view command,
                                            int flags) {
  struct stat probe {};
  int path_fd = target.open(O_PATH);
  if (path_fd < 0) return target.error(-path_fd);
  {
    UniqueFd owned(path_fd);
    if (::fstat(path_fd, &probe) != 0) return target.error(errno);
  }
  if (S_ISDIR(probe.st_mode)) return target.error(EISDIR);
  if (!S_ISREG(probe.st_mode))
    return fail(ErrorCode::kIo, command, " ", target.page_path(), ": not a regular file");
  int fd = target.open(flags | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return target.error(-fd);
  UniqueFd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return target.error(errno);
  if (!S_ISREG(st.st_mode) || st.st_ino != probe.st_ino || st.st_dev != probe.st_dev) {
    return fail(ErrorCode::kIo, command, " ", target.page_path(), ": not a regular file");
  }
  return out;
}

tl::unexpected<Error> too_large(std::string_view command, const ScopedTarget& target) {
  return fail(ErrorCode::kLimitExceeded, command, " ", target.page_path(),
              ": the file is larger than ", std::to_string(kMaxPluginReadBytes),
              " bytes, the most one read returns (MAX_READ_BYTES)");
}

// The whole file, up to kMaxPluginReadBytes: a larger one (also one that grows past the limit
// while it is read) is refused, not read.
[[nodiscard]] Result<std::string> read_whole(const ScopedTarget& target, std::string_view command) {
  LM_TRY_ASSIGN(UniqueFd f, open_regular(target, command, O_RDONLY));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return target.error(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPluginReadBytes)
    return too_large(command, target);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return target.error(errno);
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > kMaxPluginReadBytes)
      return too_large(command, target);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes all of `data`: 0 or the write's errno.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Writes all of `data` and closes the file: a delayed write error shows up when it is closed.
[[nodiscard]] Result<void> write_and_close(const ScopedTarget& target, UniqueFd f,
                                           std::string_view data) {
  if (int err = write_all(f.get(), data); err != 0) return target.error(err);
  if (f.close() != 0) return target.error(errno);
  return {};
}

// Opens the target for writing. A new file is made with O_NOFOLLOW beneath the folder, so a
// link planted at the name is refused rather than followed; an existing link was resolved
// within the folder by the scope.
[[nodiscard]] Result<UniqueFd> open_for_write(const ScopedTarget& target, int flags, mode_t mode) {
  int fd = target.open(flags | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return target.error(-fd);
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return target.error(errno);
  if (S_ISDIR(st.st_mode)) return target.error(EISDIR);
  if (!S_ISREG(st.st_mode)) return target.error(EINVAL);
  return f;
}

[[nodiscard]] Result<void> write_whole(const ScopedTarget& target, std::string_view data,
                                       const json::Generic& args) {
  int flags = O_WRONLY;
  bool append = option_flag(args, "append");
  flags |= append ? O_APPEND : O_TRUNC;
  // "create" defaults to true; "createNew" insists on a new file.
  if (option_flag(args, "create", true)) flags |= O_CREAT;
  if (option_flag(args, "createNew")) flags |= O_CREAT | O_EXCL;
  LM_TRY_ASSIGN(UniqueFd f, open_for_write(target, flags, 0644));
  return write_and_close(target, std::move(f), data);
}

// The folder's entries as a JSON array; each entry's members in byte order of their names.
[[nodiscard]] Result<std::string> read_dir(const ScopedTarget& target) {
  int fd = target.open(O_RDONLY | O_DIRECTORY);
  if (fd < 0) return target.error(-fd);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return target.error(err);
  }
  std::string out;
  json::Writer w(out);
  w.open_array();
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool known = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    w.open_object();
    w.field("isDirectory", known && S_ISDIR(st.st_mode));
    w.field("isFile", known && S_ISREG(st.st_mode));
    w.field("isSymlink", known && S_ISLNK(st.st_mode));
    w.field("name", name);
    w.close_object();
  }
  ::closedir(dir);
  w.close_array();
  return out;
}

// Removes `name` in `dir_fd` and, for a folder, everything below it; links are removed
// themselves, never followed. With `only`, the folder opened there must be that one (EXDEV
// otherwise): another swapped in at the name is left alone. 0 or an errno.
int remove_tree(int dir_fd, const std::string& name, const path::HeldRoot* only = nullptr) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (only != nullptr && !only->is(st)) return EXDEV;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (only != nullptr) {
    struct stat opened {};
    if (::fstat(fd, &opened) != 0 || !only->is(opened)) {
      ::close(fd);
      return EXDEV;
    }
  }
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> children;
  while (dirent* e = ::readdir(dir)) {
    std::string_view child = e->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  int err = 0;
  for (const auto& child : children) {
    err = remove_tree(::dirfd(dir), child);
    if (err != 0 && err != ENOENT) break;
    err = 0;
  }
  ::closedir(dir);
  if (err != 0) return err;
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Makes every missing folder of the target's path beneath its admitted folder.
[[nodiscard]] Result<void> make_folders(const ScopedTarget& target) {
  int fd = ::fcntl(target.root_fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return target.error(errno);
  UniqueFd current(fd);
  std::string_view rest = target.relative();
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return target.error(errno);
    // A folder just made is no link, and the scope resolved the existing ones.
    int next =
        fs::open_beneath_dir(current.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return target.error(-next);
    current = UniqueFd(next);
  }
  return {};
}

// The bytes as a JSON array of numbers.
std::string byte_list(std::string_view bytes) {
  std::string out;
  out.reserve(2 + 4 * bytes.size());
  json::Writer w(out);
  w.open_array();
  for (char c : bytes) w.value(static_cast<unsigned char>(c));
  w.close_array();
  return out;
}

// One command's call: its arguments and, unless the command admits its own paths, its "path"
// argument already admitted.
struct FsCall {
  const FsPathScope& scope;
  std::string_view command;
  const json::Generic& args;
  const ScopedTarget* target;
};

using FsHandler = Result<std::string> (*)(const FsCall& call);

// How a command's "path" is admitted before its handler runs: a final link followed or kept
// (the command acts on the link itself), or not at all (the handler reads and admits its paths).
enum class PathRule { kFollow, kKeep, kOwn };

struct FsCommand {
  std::string_view name;
  PathRule path;
  FsHandler run;
};

[[nodiscard]] Result<std::string> run_exists(const FsCall& call) {
  LM_TRY_ASSIGN(std::string page_path, path_arg(call.args, "path", call.command));
  auto target = ScopedTarget::make(call.scope, page_path, call.command, FinalLink::kKeep);
  if (!target) {
    if (target.error().code == ErrorCode::kNotFound) return "false";
    return tl::unexpected(target.error());
  }
  auto entry = target->parent();
  if (!entry) {
    // A missing or non-folder parent means no such entry; a refusal stays a refusal.
    if (entry.error().code != ErrorCode::kConfinement) return "false";
    return tl::unexpected(entry.error());
  }
  struct stat st {};
  if (::fstatat(entry->first.get(), entry->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return "false";
  return "true";
}

[[nodiscard]] Result<std::string> run_lstat(const FsCall& call) {
  const ScopedTarget& target = *call.target;
  LM_TRY_ASSIGN(auto entry, target.parent());
  struct stat st {};
  if (::fstatat(entry.first.get(), entry.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return target.error(errno);
  return file_info(st);
}

[[nodiscard]] Result<std::string> run_stat(const FsCall& call) {
  const ScopedTarget& target = *call.target;
  int fd = target.open(O_PATH);
  if (fd < 0) return target.error(-fd);
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return target.error(errno);
  return file_info(st);
}

[[nodiscard]] Result<std::string> run_read_file(const FsCall& call) {
  LM_TRY_ASSIGN(std::string bytes, read_whole(*call.target, call.command));
  return byte_list(bytes);
}

[[nodiscard]] Result<std::string> run_read_text_file(const FsCall& call) {
  LM_TRY_ASSIGN(std::string text, read_whole(*call.target, call.command));
  if (!unicode::is_valid_utf8(text)) {
    return fail(ErrorCode::kInvalidArgument, call.command, " ", call.target->page_path(),
                ": not valid UTF-8");
  }
  return json::quote(text);
}

[[nodiscard]] Result<std::string> run_read_dir(const FsCall& call) {
  return read_dir(*call.target);
}

[[nodiscard]] Result<std::string> run_write_file(const FsCall& call) {
  LM_TRY_ASSIGN(std::string bytes,
                page_args::read_key(call.command, call.args, "data", plugin_bytes));
  LM_TRY(write_whole(*call.target, bytes, call.args));
  return "null";
}

[[nodiscard]] Result<std::string> run_write_text_file(const FsCall& call) {
  LM_TRY_ASSIGN(std::string text,
                page_args::read_key(call.command, call.args, "data", plugin_text));
  LM_TRY(write_whole(*call.target, text, call.args));
  return "null";
}

[[nodiscard]] Result<std::string> run_mkdir(const FsCall& call) {
  LM_TRY_ASSIGN(std::string page_path, path_arg(call.args, "path", call.command));
  if (!option_flag(call.args, "recursive")) {
    LM_TRY_ASSIGN(ScopedTarget target,
                  ScopedTarget::make(call.scope, page_path, call.command, FinalLink::kKeep));
    LM_TRY_ASSIGN(auto entry, target.parent());
    if (::mkdirat(entry.first.get(), entry.second.c_str(), 0755) != 0) return target.error(errno);
    return "null";
  }
  // The admitted folder itself may not exist yet; its path is the program's own.
  auto target = ScopedTarget::make(call.scope, page_path, call.command, FinalLink::kFollow);
  if (!target && target.error().code == ErrorCode::kNotFound) {
    LM_TRY(call.scope.make_root(page_path), std::string(call.command) + " " + page_path);
    target = ScopedTarget::make(call.scope, page_path, call.command, FinalLink::kFollow);
  }
  LM_TRY(target);
  LM_TRY(make_folders(*target));
  return "null";
}

[[nodiscard]] Result<std::string> run_remove(const FsCall& call) {
  const ScopedTarget& target = *call.target;
  LM_TRY_ASSIGN(auto entry, target.parent());
  const char* name = entry.second.c_str();
  if (option_flag(call.args, "recursive")) {
    // The held folder itself is emptied only while it is the folder at its name.
    const path::HeldRoot* only = target.relative().empty() ? target.held() : nullptr;
    int err = remove_tree(entry.first.get(), entry.second, only);
    if (err != 0 && err != ENOENT) return target.error(err);
    return "null";
  }
  if (::unlinkat(entry.first.get(), name, 0) == 0) return "null";
  if (errno != EISDIR && errno != EPERM) return target.error(errno);
  if (::unlinkat(entry.first.get(), name, AT_REMOVEDIR) != 0) return target.error(errno);
  return "null";
}

[[nodiscard]] Result<std::string> run_rename(const FsCall& call) {
  LM_TRY_ASSIGN(ScopedTarget from,
                scoped(call.scope, call.args, "oldPath", call.command, FinalLink::kKeep));
  LM_TRY_ASSIGN(ScopedTarget to,
                scoped(call.scope, call.args, "newPath", call.command, FinalLink::kKeep));
  LM_TRY_ASSIGN(auto from_entry, from.parent());
  LM_TRY_ASSIGN(auto to_entry, to.parent());
  if (::renameat(from_entry.first.get(), from_entry.second.c_str(), to_entry.first.get(),
                 to_entry.second.c_str()) != 0) {
    return from.error(errno);
  }
  return "null";
}

[[nodiscard]] Result<std::string> run_copy_file(const FsCall& call) {
  LM_TRY_ASSIGN(ScopedTarget from, scoped(call.scope, call.args, "fromPath", call.command));
  LM_TRY_ASSIGN(ScopedTarget to, scoped(call.scope, call.args, "toPath", call.command));
  LM_TRY_ASSIGN(UniqueFd in, open_regular(from, call.command, O_RDONLY));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return from.error(errno);
  const mode_t mode = st.st_mode & 07777;
  LM_TRY_ASSIGN(UniqueFd out, open_for_write(to, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (::fchmod(out.get(), mode) != 0) return to.error(errno);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return from.error(errno);
    if (n == 0) break;
    if (int err = write_all(out.get(), {buf, static_cast<std::size_t>(n)}); err != 0)
      return to.error(err);
  }
  if (out.close() != 0) return to.error(errno);
  return "null";
}

// A file length for truncate: absent or null is 0, else a whole number a file offset holds.
[[nodiscard]] Result<std::uint64_t> read_length(const json::Generic* value) {
  if (value == nullptr || value->is_null()) return 0;
  if (!value->is_number_unsigned() ||
      value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<off_t>::max())) {
    return fail(ErrorCode::kInvalidArgument, "expected a length");
  }
  return value->get<std::uint64_t>();
}

[[nodiscard]] Result<std::string> run_truncate(const FsCall& call) {
  LM_TRY_ASSIGN(std::uint64_t len,
                page_args::read_key(call.command, call.args, "len", read_length));
  LM_TRY_ASSIGN(UniqueFd f, open_regular(*call.target, call.command, O_WRONLY));
  if (::ftruncate(f.get(), static_cast<off_t>(len)) != 0) return call.target->error(errno);
  return "null";
}

constexpr std::array<FsCommand, 13> kFsCommands = {{
    {"exists", PathRule::kOwn, run_exists},
    {"stat", PathRule::kFollow, run_stat},
    {"lstat", PathRule::kKeep, run_lstat},
    {"read_file", PathRule::kFollow, run_read_file},
    {"read_text_file", PathRule::kFollow, run_read_text_file},
    {"read_dir", PathRule::kFollow, run_read_dir},
    {"write_file", PathRule::kFollow, run_write_file},
    {"write_text_file", PathRule::kFollow, run_write_text_file},
    {"mkdir", PathRule::kOwn, run_mkdir},
    {"remove", PathRule::kKeep, run_remove},
    {"rename", PathRule::kOwn, run_rename},
    {"copy_file", PathRule::kOwn, run_copy_file},
    {"truncate", PathRule::kFollow, run_truncate},
}};

constexpr const FsCommand* find_fs_command(std::string_view name) {
  for (const FsCommand& c : kFsCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

constexpr bool every_fs_name_is_found() {
  for (const FsCommand& c : kFsCommands) {
    if (find_fs_command(c.name) != &c) return false;
  }
  return true;
}
static_assert(every_fs_name_is_found(), "a file command is named twice");

} // namespace

bool is_offered_fs_command(std::string_view command) {
  return find_fs_command(command) != nullptr;
}

Result<std::string> run_fs_command(const FsPathScope& scope, std::string_view command,
                                   const json::Generic& args) {
  const FsCommand* entry = find_fs_command(command);
  if (entry == nullptr) return fail(ErrorCode::kUnavailable, not_offered_message("fs", command));
  if (entry->path == PathRule::kOwn) return entry->run(FsCall{scope, command, args, nullptr});
  LM_TRY_ASSIGN(ScopedTarget target,
                scoped(scope, args, "path", command,
                       entry->path == PathRule::kKeep ? FinalLink::kKeep : FinalLink::kFollow));
  return entry->run(FsCall{scope, command, args, &target});
}

FsPlugin::FsPlugin(std::shared_ptr<const ResolvedCapability> capability, SerialQueue& files,
                   std::optional<AppFolders> folders)
    : capability_(std::move(capability)), files_(files), folders_(std::move(folders)) {}

Result<void> FsPlugin::initialize(platform::Shell& shell) {
  if (!folders_) {
    LM_TRY_ASSIGN(folders_, resolve_app_folders(shell.context().config.identifier),
                  "file-system scope");
  }
  scope_ = std::make_shared<FsPathScope>(*capability_, *folders_);
  return {};
}

Result<void> FsPlugin::allow_directory(const std::string& directory, int dir_fd, bool recursive) {
  if (!scope_) return fail(ErrorCode::kUnavailable, "the file-system plugin has not started");
  int own = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return fail(ErrorCode::kIo, std::strerror(errno));
  auto held = path::HeldRoot::adopt(directory, UniqueFd(own));
  if (!held) return fail(ErrorCode::kIo, std::strerror(held.error()));
  scope_->allow_held_directory(std::move(*held), recursive);
  return {};
}

bool FsPlugin::handle(std::string_view command, platform::PageCall& call) {
  if (!is_offered_fs_command(command)) {
    if (!capability_->allowed.contains("plugin:fs|" + std::string(command))) return false;
    reply_error(call.reply, not_offered_message(name(), command));
    return true;
  }
  if (!scope_) {
    reply_error(call.reply, "the file-system plugin has not started");
    return true;
  }
  // The arguments (up to a whole request of bytes to write) are read on the queue too, not on
  // the window's thread.
  auto owned = std::make_shared<platform::PageCall>(std::move(call));
  files_.post([scope = scope_, cmd = std::string(command), owned] {
    auto args = plugin_args(*owned);
    if (!args) {
      reply_error(owned->reply, args.error().message);
      return;
    }
    owned->args_json = std::string(); // the text is not needed once read
    reply_result(owned->reply, run_fs_command(*scope, cmd, *args));
  });
  return true;
}

} // namespace lm::app
