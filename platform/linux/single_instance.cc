#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json/json.h"
#include "base/log.h"

namespace lm::platform {
namespace {

constexpr std::string_view kLogTarget = "loamstead_shell";
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);

// Without a configured bus GIO would autolaunch one through X11 that outlives us; we do not.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] == '\0') return false;
  struct stat st {};
  return stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string errno_text(std::string_view step) { return std::string(step) + ": " + std::strerror(errno); }

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  try {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    static_cast<LinuxSingleInstance*>(data)->deliver_second_launch(std::move(args), cwd != nullptr ? cwd : "");
  } catch (...) {
    log::error(kLogTarget, {{"message", "second launch could not be handled"}});
  }
  return 0;
}

void on_open(GApplication*, GFile** files, gint n_files, gchar*, gpointer data) {
  try {
    std::vector<std::string> uris;
    for (gint i = 0; i < n_files; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      if (uri != nullptr) uris.emplace_back(uri);
      g_free(uri);
    }
    static_cast<LinuxSingleInstance*>(data)->deliver_open(std::move(uris));
  } catch (...) {
    log::error(kLogTarget, {{"message", "opened addresses could not be handled"}});
  }
}

gboolean on_socket_ready(gint, GIOCondition, gpointer data) {
  try {
    static_cast<LinuxSingleInstance*>(data)->accept_one();
  } catch (...) {
    log::error(kLogTarget, {{"message", "second launch could not be handled"}});
  }
  return G_SOURCE_CONTINUE;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(ErrorCode::kIo, errno_text("single instance: send"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorCode::kIo, errno_text("single instance: receive"));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessageBytes) return fail(ErrorCode::kLimitExceeded, "single instance: message too large");
  }
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

}  // namespace

LinuxSingleInstance::LinuxSingleInstance(LinuxSingleInstanceOptions options) : options_(std::move(options)) {}

LinuxSingleInstance::~LinuxSingleInstance() {
  if (source_ != 0) g_source_remove(source_);
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (app_ != nullptr) g_object_unref(app_);
}

void LinuxSingleInstance::deliver_second_launch(std::vector<std::string> args, std::string cwd) {
  if (handlers_.second_launch) handlers_.second_launch(std::move(args), std::move(cwd));
}

void LinuxSingleInstance::deliver_open(std::vector<std::string> uris) {
  if (handlers_.open_uris) handlers_.open_uris(std::move(uris));
}

Result<InstanceRole> LinuxSingleInstance::claim(const std::string& app_id, const std::vector<std::string>& args,
                                                const std::string& cwd, SecondLaunchHandlers handlers) {
  if (!g_application_id_is_valid(app_id.c_str())) {
    return fail(ErrorCode::kInvalidArgument, "single instance: invalid application id ", app_id);
  }
  handlers_ = std::move(handlers);
  if (options_.use_session_bus && session_bus_configured()) {
    bool fallback = false;
    auto role = claim_on_bus(app_id, args, fallback);
    if (!fallback) return role;
  }
  return claim_on_socket(app_id, args, cwd);
}

Result<InstanceRole> LinuxSingleInstance::claim_on_bus(const std::string& app_id,
                                                       const std::vector<std::string>& args, bool& fallback) {
  app_ = g_application_new(app_id.c_str(),
                           static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_HANDLES_OPEN));
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  GError* error = nullptr;
  // GApplication quietly runs as its own primary when the bus cannot be reached: check that it
  // really holds a connection before trusting the answer.
  if (!g_application_register(app_, nullptr, &error) || g_application_get_dbus_connection(app_) == nullptr) {
    log::warn(kLogTarget, {{"message", "single instance: session bus unusable, using a socket"},
                           {"error", error != nullptr ? error->message : "no connection"}});
    if (error != nullptr) g_error_free(error);
    g_object_unref(app_);
    app_ = nullptr;
    fallback = true;
    return InstanceRole::kPrimary;
  }
  channel_ = "bus";
  if (!g_application_get_is_remote(app_)) return InstanceRole::kPrimary;
  // The running instance gets our command line (and our working directory) over the bus.
  std::vector<std::string> copy = args.empty() ? std::vector<std::string>{"loamstead"} : args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int status = g_application_run(app_, static_cast<int>(copy.size()), argv.data());
  if (status != 0) return fail(ErrorCode::kUnavailable, "single instance: the running instance answered ", std::to_string(status));
  return InstanceRole::kForwarded;
}

Result<InstanceRole> LinuxSingleInstance::claim_on_socket(const std::string& app_id,
                                                          const std::vector<std::string>& args,
                                                          const std::string& cwd) {
  std::string dir = options_.runtime_dir;
  if (dir.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
      log::warn(kLogTarget, {{"message", "single instance: no session bus and no XDG_RUNTIME_DIR; not enforced"}});
      return InstanceRole::kPrimary;
    }
    dir = runtime;
  }
  socket_path_ = dir + "/" + app_id + ".instance";
  if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(ErrorCode::kInvalidArgument, "single instance: socket path too long: ", socket_path_);
  }
  std::string lock_path = dir + "/" + app_id + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return fail(ErrorCode::kIo, errno_text("single instance: open " + lock_path));
  channel_ = "socket";

  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path_.c_str());  // left by an instance that died
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(ErrorCode::kIo, errno_text("single instance: socket"));
    sockaddr_un addr = socket_address(socket_path_);
    mode_t old = ::umask(0077);
    int rc = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listen_fd_, 8) != 0) return fail(ErrorCode::kIo, errno_text("single instance: listen"));
    source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_socket_ready, this);
    return InstanceRole::kPrimary;
  }
  if (errno != EWOULDBLOCK) return fail(ErrorCode::kIo, errno_text("single instance: lock"));
  ::close(lock_fd_);
  lock_fd_ = -1;

  json::Generic message = json::Generic::object();
  message["args"] = args;
  message["cwd"] = cwd;
  std::string text = json::write(message);
  // The running instance may hold the lock a moment before it listens.
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(ErrorCode::kIo, errno_text("single instance: socket"));
    sockaddr_un addr = socket_address(socket_path_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      timeval timeout{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      Result<void> sent = write_all(fd, text);
      ::shutdown(fd, SHUT_WR);
      Result<std::string> answer = sent ? read_all(fd) : Result<std::string>(tl::unexpected(sent.error()));
      ::close(fd);
      if (!answer) return fail(answer.error());
      if (*answer != "0") return fail(ErrorCode::kUnavailable, "single instance: the running instance did not take the launch");
      return InstanceRole::kForwarded;
    }
    int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(ErrorCode::kUnavailable, "single instance: the running instance does not answer: ", std::strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void LinuxSingleInstance::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // Only the same user may hand us a launch (the folder is private, but the socket says it too).
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
    log::warn(kLogTarget, {{"message", "single instance: launch from another user refused"}});
    ::close(fd);
    return;
  }
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  Result<std::string> text = read_all(fd);
  std::vector<std::string> args;
  std::string cwd;
  bool ok = false;
  if (text) {
    auto message = json::parse_relaxed(*text);
    if (message && message->is_object()) {
      auto a = message->find("args");
      auto c = message->find("cwd");
      ok = a != message->end() && a->is_array() && c != message->end() && c->is_string();
      if (ok) {
        for (const auto& arg : *a) {
          if (!arg.is_string()) ok = false;
          if (ok) args.push_back(arg.get<std::string>());
        }
        cwd = c->get<std::string>();
      }
    }
  }
  (void)write_all(fd, ok ? "0" : "1");
  ::close(fd);
  if (!ok) {
    log::warn(kLogTarget, {{"message", "single instance: malformed launch message ignored"}});
    return;
  }
  deliver_second_launch(std::move(args), std::move(cwd));
}

}  // namespace lm::platform
