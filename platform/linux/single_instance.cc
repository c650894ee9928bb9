#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <gio/gio.h>
#include <glib-unix.h>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "platform/linux/session_bus.h"

namespace lm::platform {
namespace {

constexpr std::string_view kLogTarget = "loamstead_shell";
constexpr std::size_t kMaxMessageBytes = 1 << 20;
constexpr auto kConnectPatience = std::chrono::seconds(5);
// From connecting to the running instance's answer, as the later launch waits.
constexpr auto kAnswerPatience = std::chrono::seconds(5);
// From accepting a later launch to its complete message, as the running instance reads.
constexpr auto kMessageDeadline = std::chrono::seconds(2);
// Later launches read side by side; more wait in the listen backlog.
constexpr std::size_t kMaxClients = 16;

std::string errno_text(std::string_view step) {
  return std::string(step) + ": " + std::strerror(errno);
}

// The key of a launch's activation among the platform data of its command line on the bus.
constexpr const char* kActivationKey = "activation-token";
constexpr const char* kActivationData = "lm-activation";

// A GApplication that sends the launch's activation with its command line; nothing else of
// the environment goes over the bus.
void add_launch_data(GApplication* app, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(app)))
      ->add_platform_data(app, builder);
  const auto* token = static_cast<const char*>(g_object_get_data(G_OBJECT(app), kActivationData));
  if (token != nullptr && token[0] != '\0')
    g_variant_builder_add(builder, "{sv}", kActivationKey, g_variant_new_string(token));
}

GType launch_application_type() {
  static const GType type = g_type_register_static_simple(
      G_TYPE_APPLICATION, "LmLaunchApplication", sizeof(GApplicationClass),
      [](gpointer klass, gpointer) {
        G_APPLICATION_CLASS(klass)->add_platform_data = add_launch_data;
      },
      sizeof(GApplication), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

std::string activation_of(GApplicationCommandLine* line) {
  GVariant* data = g_application_command_line_get_platform_data(line);
  if (data == nullptr) return {};
  std::string out;
  const gchar* token = nullptr;
  if (g_variant_lookup(data, kActivationKey, "&s", &token) && token != nullptr &&
      is_activation_token(token)) {
    out = token;
  }
  g_variant_unref(data);
  return out;
}

int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  try {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    static_cast<LinuxSingleInstance*>(data)->deliver_second_launch(
        std::move(args), cwd != nullptr ? cwd : "", activation_of(line));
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

// A launch message: {"args": [text...], "cwd": text, "activation": text}; "activation" may be
// absent, and one that is not a usable token is dropped (the launch still counts).
bool parse_launch(std::string_view text, std::vector<std::string>& args, std::string& cwd,
                  std::string& activation) {
  auto message = json::parse_relaxed(text);
  if (!message || !message->is_object()) return false;
  auto a = message->find("args");
  auto c = message->find("cwd");
  if (a == message->end() || !a->is_array() || c == message->end() || !c->is_string()) return false;
  for (const auto& arg : *a) {
    if (!arg.is_string()) return false;
    args.push_back(arg.get<std::string>());
  }
  cwd = c->get<std::string>();
  auto t = message->find("activation");
  if (t != message->end() && t->is_string() && is_activation_token(t->get<std::string>()))
    activation = t->get<std::string>();
  return true;
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
          .count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline,
                        std::string_view step) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ErrorCode::kIo, errno_text(step));
    if (n == 0) return fail(ErrorCode::kTimeout, std::string(step), ": no answer in time");
    return {};
  }
}

// On a non-blocking socket, within one overall deadline.
Result<void> send_all(int fd, std::string_view bytes,
                      std::chrono::steady_clock::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      LM_TRY(wait_ready(fd, POLLOUT, deadline, "single instance: send"));
      continue;
    }
    if (n <= 0) return fail(ErrorCode::kIo, errno_text("single instance: send"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Until the peer's end of stream, on a non-blocking socket, within one overall deadline.
Result<std::string> receive_all(int fd, std::size_t limit,
                                std::chrono::steady_clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      LM_TRY(wait_ready(fd, POLLIN, deadline, "single instance: receive"));
      continue;
    }
    if (n < 0) return fail(ErrorCode::kIo, errno_text("single instance: receive"));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit)
      return fail(ErrorCode::kLimitExceeded, "single instance: answer too large");
  }
}

sockaddr_un socket_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The socket's folder must be ours alone, or another user could stand in for the running instance.
Result<void> check_private_folder(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return fail(ErrorCode::kIo, errno_text("single instance: runtime folder " + dir));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
    return fail(ErrorCode::kConfinement, "single instance: the runtime folder ", dir,
                " is not private to this user (owner uid ", std::to_string(st.st_uid), ", mode ",
                octal_mode(st.st_mode), "; it must be ours with mode 0700)");
  }
  return {};
}

} // namespace

// The UI thread's side of the reader thread: cleared when the instance goes, so a launch queued
// on the main loop after that reaches no one.
struct LinuxSingleInstance::Mailbox {
  std::mutex mutex;
  LinuxSingleInstance* owner = nullptr;
};

namespace {

struct PendingLaunch {
  std::shared_ptr<LinuxSingleInstance::Mailbox> mailbox;
  std::vector<std::string> args;
  std::string cwd;
  std::string activation;
};

gboolean deliver_pending(gpointer data) {
  auto* pending = static_cast<PendingLaunch*>(data);
  LinuxSingleInstance* owner = nullptr;
  {
    std::lock_guard lock(pending->mailbox->mutex);
    owner = pending->mailbox->owner;
  }
  try {
    if (owner != nullptr)
      owner->deliver_second_launch(std::move(pending->args), std::move(pending->cwd),
                                   std::move(pending->activation));
  } catch (...) {
    log::error(kLogTarget, {{"message", "second launch could not be handled"}});
  }
  return G_SOURCE_REMOVE;
}

void free_pending(gpointer data) {
  delete static_cast<PendingLaunch*>(data);
}

} // namespace

// Accepts later launches and reads their messages on a thread of its own: a client that sends
// slowly or not at all costs the UI thread nothing and is cut off at its deadline; several are
// read side by side, so one cannot hold up the next.
class LinuxSingleInstance::SocketServer {
public:
  SocketServer(int listen_fd, std::shared_ptr<Mailbox> mailbox)
      : listen_fd_(listen_fd), mailbox_(std::move(mailbox)) {}
  ~SocketServer() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_, &one, sizeof one);
      thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    ::close(listen_fd_);
  }
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  Result<void> start() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return fail(ErrorCode::kIo, errno_text("single instance: eventfd"));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(ErrorCode::kUnavailable, "single instance: reader thread: ", e.what());
    }
    return {};
  }

private:
  struct Client {
    int fd = -1;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
    bool done = false;
  };

  void run() noexcept {
    try {
      serve();
    } catch (...) {
      log::error(kLogTarget, {{"message", "single instance: the reader thread stopped"}});
    }
    for (Client& c : clients_) ::close(c.fd);
    clients_.clear();
  }

  void serve() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      // At the limit, later launches wait in the backlog until a reader's slot frees.
      fds.push_back({clients_.size() < kMaxClients ? listen_fd_ : -1, POLLIN, 0});
      int timeout = -1;
      for (const Client& c : clients_) {
        fds.push_back({c.fd, POLLIN, 0});
        int left = remaining_ms(c.deadline);
        timeout = timeout < 0 ? left : std::min(timeout, left);
      }
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        log::error(kLogTarget, {{"message", errno_text("single instance: poll")}});
        return;
      }
      if (fds[0].revents != 0) return;
      auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& c = clients_[i];
        if (fds[2 + i].revents != 0) read_from(c);
        if (!c.done && now >= c.deadline) {
          log::warn(
              kLogTarget,
              {{"message", "single instance: a launch message did not arrive in time; dropped"}});
          answer(c, false);
        }
      }
      std::erase_if(clients_, [](const Client& c) { return c.done; });
      if (fds[1].revents != 0) accept_waiting();
    }
  }

  void accept_waiting() {
    while (clients_.size() < kMaxClients) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // Out of descriptors or the like: let the poll loop breathe rather than spin on it.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return;
      }
      // Only the same user may hand us a launch (the folder is private, but the socket says it
      // too).
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) {
        log::warn(kLogTarget, {{"message", "single instance: launch from another user refused"}});
        ::close(fd);
        continue;
      }
      clients_.push_back({fd, {}, std::chrono::steady_clock::now() + kMessageDeadline, false});
    }
  }

  void read_from(Client& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        ::close(c.fd);
        c.done = true;
        return;
      }
      if (n == 0) return finish(c);
      c.bytes.append(buf, static_cast<std::size_t>(n));
      if (c.bytes.size() > kMaxMessageBytes) {
        log::warn(kLogTarget, {{"message", "single instance: launch message too large; dropped"}});
        return answer(c, false);
      }
    }
  }

  void finish(Client& c) {
    std::vector<std::string> args;
    std::string cwd;
    std::string activation;
    bool ok = parse_launch(c.bytes, args, cwd, activation);
    if (!ok)
      log::warn(kLogTarget, {{"message", "single instance: malformed launch message ignored"}});
    answer(c, ok);
    if (!ok) return;
    auto* pending =
        new PendingLaunch{mailbox_, std::move(args), std::move(cwd), std::move(activation)};
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, deliver_pending, pending, free_pending);
    g_source_attach(source, nullptr); // the default context: the UI thread's
    g_source_unref(source);
  }

  // One byte ("0" taken, "1" refused) on a socket nobody else writes to; it never blocks.
  void answer(Client& c, bool ok) {
    (void)!::send(c.fd, ok ? "0" : "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(c.fd);
    c.done = true;
  }

  const int listen_fd_;
  int wake_fd_ = -1;
  std::shared_ptr<Mailbox> mailbox_;
  std::thread thread_;
  std::vector<Client> clients_;
};

bool is_activation_token(std::string_view token) {
  if (token.empty() || token.size() > 1024) return false;
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::string launch_activation() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && is_activation_token(value)) return value;
  }
  return {};
}

LinuxSingleInstance::LinuxSingleInstance(LinuxSingleInstanceOptions options)
    : options_(std::move(options)),
      activation_(options_.activation ? *options_.activation : launch_activation()) {
  if (!is_activation_token(activation_)) activation_.clear();
}

LinuxSingleInstance::~LinuxSingleInstance() {
  if (mailbox_) {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->owner = nullptr;
  }
  if (server_) {
    server_.reset();
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (app_ != nullptr) g_object_unref(app_);
}

void LinuxSingleInstance::deliver_second_launch(std::vector<std::string> args, std::string cwd,
                                                std::string activation) {
  if (handlers_.second_launch)
    handlers_.second_launch(std::move(args), std::move(cwd), std::move(activation));
}

void LinuxSingleInstance::deliver_open(std::vector<std::string> uris) {
  if (handlers_.open_uris) handlers_.open_uris(std::move(uris));
}

Result<InstanceRole> LinuxSingleInstance::claim(const std::string& app_id,
                                                const std::vector<std::string>& args,
                                                const std::string& cwd,
                                                SecondLaunchHandlers handlers) {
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
                                                       const std::vector<std::string>& args,
                                                       bool& fallback) {
  const auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                    G_APPLICATION_HANDLES_OPEN);
  app_ = G_APPLICATION(g_object_new(launch_application_type(), "application-id", app_id.c_str(),
                                    "flags", flags, nullptr));
  g_object_set_data_full(G_OBJECT(app_), kActivationData, g_strdup(activation_.c_str()), g_free);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(app_, "open", G_CALLBACK(on_open), this);
  GError* error = nullptr;
  // GApplication quietly runs as its own primary when the bus cannot be reached: check that it
  // really holds a connection before trusting the answer.
  if (!g_application_register(app_, nullptr, &error) ||
      g_application_get_dbus_connection(app_) == nullptr) {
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
  if (status != 0)
    return fail(ErrorCode::kUnavailable, "single instance: the running instance answered ",
                std::to_string(status));
  return InstanceRole::kForwarded;
}

Result<InstanceRole> LinuxSingleInstance::claim_on_socket(const std::string& app_id,
                                                          const std::vector<std::string>& args,
                                                          const std::string& cwd) {
  std::string dir = options_.runtime_dir;
  if (dir.empty()) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
      log::warn(
          kLogTarget,
          {{"message", "single instance: no session bus and no XDG_RUNTIME_DIR; not enforced"}});
      return InstanceRole::kPrimary;
    }
    dir = runtime;
  }
  socket_path_ = dir + "/" + app_id + ".instance";
  if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(ErrorCode::kInvalidArgument,
                "single instance: socket path too long: ", socket_path_);
  }
  LM_TRY(check_private_folder(dir));
  std::string lock_path = dir + "/" + app_id + ".lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd_ < 0) return fail(ErrorCode::kIo, errno_text("single instance: open " + lock_path));
  struct stat lock_st {};
  if (::fstat(lock_fd_, &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
      lock_st.st_uid != ::geteuid()) {
    return fail(ErrorCode::kConfinement, "single instance: the lock file ", lock_path,
                " is not this user's");
  }
  channel_ = "socket";

  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    ::unlink(socket_path_.c_str()); // left by an instance that died
    int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd < 0) return fail(ErrorCode::kIo, errno_text("single instance: socket"));
    mailbox_ = std::make_shared<Mailbox>();
    mailbox_->owner = this;
    server_ = std::make_unique<SocketServer>(listen_fd, mailbox_);
    sockaddr_un addr = socket_address(socket_path_);
    mode_t old = ::umask(0077);
    int rc = ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(listen_fd, 8) != 0)
      return fail(ErrorCode::kIo, errno_text("single instance: listen"));
    LM_TRY(server_->start());
    return InstanceRole::kPrimary;
  }
  if (errno != EWOULDBLOCK) return fail(ErrorCode::kIo, errno_text("single instance: lock"));
  ::close(lock_fd_);
  lock_fd_ = -1;

  std::string text;
  json::Writer message(text);
  message.open_object();
  if (!activation_.empty()) message.field("activation", activation_);
  message.key("args").open_array();
  for (const std::string& a : args) message.value(a);
  message.close_array();
  message.field("cwd", cwd);
  message.close_object();
  // The running instance may hold the lock a moment before it listens.
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    // Whoever made the socket file and whoever listens on it must be this user: the arguments
    // can carry a sign-in callback's code.
    struct stat st {};
    if (::lstat(socket_path_.c_str(), &st) == 0 &&
        (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())) {
      return fail(ErrorCode::kConfinement, "single instance: ", socket_path_,
                  " is not this user's socket (owner uid ", std::to_string(st.st_uid),
                  "); the launch was not handed over");
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(ErrorCode::kIo, errno_text("single instance: socket"));
    sockaddr_un addr = socket_address(socket_path_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
        Error error{ErrorCode::kIo, errno_text("single instance: peer credentials")};
        ::close(fd);
        return fail(std::move(error));
      }
      if (peer.uid != ::geteuid()) {
        ::close(fd);
        return fail(ErrorCode::kConfinement, "single instance: the instance listening on ",
                    socket_path_, " runs as another user (uid ", std::to_string(peer.uid),
                    "); the launch was not handed over");
      }
      auto exchange_by = std::chrono::steady_clock::now() + kAnswerPatience;
      Result<void> sent = send_all(fd, text, exchange_by);
      ::shutdown(fd, SHUT_WR);
      Result<std::string> answer = sent ? receive_all(fd, 16, exchange_by)
                                        : Result<std::string>(tl::unexpected(sent.error()));
      ::close(fd);
      LM_TRY(answer);
      if (*answer != "0")
        return fail(ErrorCode::kUnavailable,
                    "single instance: the running instance did not take the launch");
      return InstanceRole::kForwarded;
    }
    int err = errno;
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(ErrorCode::kUnavailable,
                  "single instance: the running instance does not answer: ", std::strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace lm::platform
