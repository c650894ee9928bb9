#include "src/plugins/fs_plugin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/unicode.h"
#include "base/unique_fd.h"
#include "src/plugins/plugin_support.h"

namespace lm::app {
namespace {

constexpr std::array<std::string_view, 13> kOffered = {
    "exists", "stat",  "lstat",  "read_file", "read_text_file", "read_dir", "write_file",
    "write_text_file", "mkdir", "remove", "rename", "copy_file", "truncate"};

tl::unexpected<Error> io_error(std::string_view command, const std::string& path, int err) {
  return fail(err == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIo, command, " ", path, ": ", std::strerror(err));
}

Result<std::string> path_arg(const json::Generic& args, std::string_view key, std::string_view command) {
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) {
    return fail(ErrorCode::kInvalidArgument, "invalid args `", key, "` for command `", command,
                "`: expected a path");
  }
  return it->get<std::string>();
}

// The path, once the scope admits it.
Result<std::string> scoped_path(const FsPathScope& scope, const json::Generic& args, std::string_view key,
                                std::string_view command) {
  LM_TRY_ASSIGN(std::string path, path_arg(args, key, command));
  LM_TRY(scope.check(path));
  return path;
}

std::int64_t ms_of(const timespec& t) { return std::int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000; }

json::Generic file_info(const struct stat& st) {
  json::Generic info = json::Generic::object();
  info["isFile"] = S_ISREG(st.st_mode);
  info["isDirectory"] = S_ISDIR(st.st_mode);
  info["isSymlink"] = S_ISLNK(st.st_mode);
  info["size"] = static_cast<std::uint64_t>(st.st_size);
  info["mtime"] = ms_of(st.st_mtim);
  info["atime"] = ms_of(st.st_atim);
  info["birthtime"] = nullptr;
  info["readonly"] = (st.st_mode & S_IWUSR) == 0;
  info["mode"] = static_cast<std::uint32_t>(st.st_mode);
  info["uid"] = static_cast<std::uint32_t>(st.st_uid);
  info["gid"] = static_cast<std::uint32_t>(st.st_gid);
  return info;
}

Result<std::string> read_whole(std::string_view command, const std::string& path) {
  UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return io_error(command, path, errno);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(command, path, errno);
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> bytes_arg(const json::Generic& args, std::string_view command) {
  auto it = args.find("data");
  if (it == args.end() || !it->is_array()) {
    return fail(ErrorCode::kInvalidArgument, "invalid args `data` for command `", command,
                "`: expected an array of bytes");
  }
  std::string out;
  out.reserve(it->size());
  for (const auto& b : *it) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return fail(ErrorCode::kInvalidArgument, "invalid args `data` for command `", command,
                  "`: expected an array of bytes");
    }
    out.push_back(static_cast<char>(b.get<std::uint64_t>()));
  }
  return out;
}

Result<void> write_whole(std::string_view command, const std::string& path, std::string_view data,
                         const json::Generic& args) {
  int flags = O_WRONLY | O_CLOEXEC;
  bool append = option_flag(args, "append");
  flags |= append ? O_APPEND : O_TRUNC;
  // "create" defaults to true; "createNew" insists on a new file.
  bool create = true;
  if (auto o = args.find("options"); o != args.end() && o->is_object()) {
    if (auto c = o->find("create"); c != o->end() && c->is_boolean()) create = c->get<bool>();
  }
  if (create) flags |= O_CREAT;
  if (option_flag(args, "createNew")) flags |= O_CREAT | O_EXCL;
  UniqueFd f(::open(path.c_str(), flags, 0644));
  if (!f) return io_error(command, path, errno);
  while (!data.empty()) {
    ssize_t n = ::write(f.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(command, path, errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // A delayed write error shows up when the file is closed.
  if (f.close() != 0) return io_error(command, path, errno);
  return {};
}

Result<json::Generic> read_dir(std::string_view command, const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return io_error(command, path, errno);
  json::Generic entries = json::Generic::array();
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool known = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    json::Generic entry = json::Generic::object();
    entry["name"] = std::string(name);
    entry["isDirectory"] = known && S_ISDIR(st.st_mode);
    entry["isFile"] = known && S_ISREG(st.st_mode);
    entry["isSymlink"] = known && S_ISLNK(st.st_mode);
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  return entries;
}

json::Generic byte_list(std::string_view bytes) {
  json::Generic out = json::Generic::array();
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

}  // namespace

bool is_offered_fs_command(std::string_view command) {
  for (std::string_view c : kOffered) {
    if (c == command) return true;
  }
  return false;
}

Result<json::Generic> run_fs_command(const FsPathScope& scope, std::string_view command, const json::Generic& args) {
  namespace stdfs = std::filesystem;
  if (command == "rename" || command == "copy_file") {
    const bool is_rename = command == "rename";
    LM_TRY_ASSIGN(std::string from, scoped_path(scope, args, is_rename ? "oldPath" : "fromPath", command));
    LM_TRY_ASSIGN(std::string to, scoped_path(scope, args, is_rename ? "newPath" : "toPath", command));
    if (is_rename) {
      if (::rename(from.c_str(), to.c_str()) != 0) return io_error(command, from, errno);
      return nullptr;
    }
    std::error_code ec;
    stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
    if (ec) return io_error(command, from, ec.value());
    return nullptr;
  }
  LM_TRY_ASSIGN(std::string path, scoped_path(scope, args, "path", command));
  if (command == "exists") {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  if (command == "stat" || command == "lstat") {
    struct stat st {};
    int rc = command == "stat" ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return io_error(command, path, errno);
    return file_info(st);
  }
  if (command == "read_file") {
    LM_TRY_ASSIGN(std::string bytes, read_whole(command, path));
    return byte_list(bytes);
  }
  if (command == "read_text_file") {
    LM_TRY_ASSIGN(std::string text, read_whole(command, path));
    if (!unicode::is_valid_utf8(text)) return fail(ErrorCode::kInvalidArgument, command, " ", path, ": not valid UTF-8");
    return text;
  }
  if (command == "read_dir") return read_dir(command, path);
  if (command == "write_file") {
    LM_TRY_ASSIGN(std::string bytes, bytes_arg(args, command));
    LM_TRY(write_whole(command, path, bytes, args));
    return nullptr;
  }
  if (command == "write_text_file") {
    auto data = args.find("data");
    if (data == args.end() || !data->is_string()) {
      return fail(ErrorCode::kInvalidArgument, "invalid args `data` for command `", command, "`: expected a text");
    }
    LM_TRY(write_whole(command, path, data->get<std::string>(), args));
    return nullptr;
  }
  if (command == "mkdir") {
    if (option_flag(args, "recursive")) {
      std::error_code ec;
      stdfs::create_directories(path, ec);
      if (ec) return io_error(command, path, ec.value());
      return nullptr;
    }
    if (::mkdir(path.c_str(), 0755) != 0) return io_error(command, path, errno);
    return nullptr;
  }
  if (command == "remove") {
    std::error_code ec;
    if (option_flag(args, "recursive")) {
      stdfs::remove_all(path, ec);  // removes links themselves, never what they point at
      if (ec) return io_error(command, path, ec.value());
      return nullptr;
    }
    if (!stdfs::remove(path, ec)) return io_error(command, path, ec ? ec.value() : ENOENT);
    return nullptr;
  }
  if (command == "truncate") {
    std::uint64_t len = 0;
    if (auto it = args.find("len"); it != args.end() && !it->is_null()) {
      if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<off_t>::max())) {
        return fail(ErrorCode::kInvalidArgument, "invalid args `len` for command `truncate`: expected a length");
      }
      len = it->get<std::uint64_t>();
    }
    if (::truncate(path.c_str(), static_cast<off_t>(len)) != 0) return io_error(command, path, errno);
    return nullptr;
  }
  return fail(ErrorCode::kUnavailable, not_offered_message("fs", command));
}

FsPlugin::FsPlugin(std::shared_ptr<const ResolvedCapability> capability, TaskPool& pool,
                   std::optional<AppFolders> folders)
    : capability_(std::move(capability)), pool_(pool), folders_(std::move(folders)) {}

Result<void> FsPlugin::initialize(platform::Shell& shell) {
  if (!folders_) {
    LM_TRY_ASSIGN(folders_, resolve_app_folders(shell.context().config.identifier), "file-system scope");
  }
  scope_ = std::make_shared<FsPathScope>(*capability_, *folders_);
  return {};
}

Result<void> FsPlugin::allow_directory(const std::string& directory, bool recursive) {
  if (!scope_) return fail(ErrorCode::kUnavailable, "the file-system plugin has not started");
  scope_->allow_directory(directory, recursive);
  return {};
}

bool FsPlugin::handle(std::string_view command, platform::PageCall& call) {
  if (!is_offered_fs_command(command)) {
    if (!capability_->allowed.contains("plugin:fs|" + std::string(command))) return false;
    reply_error(call.reply, not_offered_message(name(), command));
    return true;
  }
  auto args = plugin_args(call);
  if (!args) {
    reply_error(call.reply, args.error().message);
    return true;
  }
  if (!scope_) {
    reply_error(call.reply, "the file-system plugin has not started");
    return true;
  }
  pool_.post([scope = scope_, cmd = std::string(command), a = std::move(*args),
              reply = std::make_shared<platform::PageReply>(std::move(call.reply))] {
    reply_result(*reply, run_fs_command(*scope, cmd, a));
  });
  return true;
}

}  // namespace lm::app
