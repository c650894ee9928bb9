#include "platform/linux/internal/socket_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <glib.h>

#include "base/json/json.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "platform/linux/internal/socket_io.h"
#include "platform/linux/single_instance.h"

namespace lm::platform::internal {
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

std::string launch_message(const std::vector<std::string>& args, const std::string& cwd,
                           const std::string& activation) {
  std::string text;
  json::Writer message(text);
  message.open_object();
  if (!activation.empty()) message.field("activation", activation);
  message.key("args").open_array();
  for (const std::string& a : args) message.value(a);
  message.close_array();
  message.field("cwd", cwd);
  message.close_object();
  return text;
}

// "activation" may be absent, and one that is not a usable token is dropped (the launch still
// counts).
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

std::string octal_mode(mode_t mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The socket's folder must be ours alone, or another user could stand in for the running instance.
[[nodiscard]] Result<void> check_private_folder(const std::string& dir) {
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

[[nodiscard]] Result<UniqueFd> unix_socket() {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(ErrorCode::kIo, errno_text("single instance: socket"));
  return fd;
}

} // namespace

// The UI thread's side of the reader thread: cleared when the instance goes, so a launch queued
// on the main loop after that reaches no one.
struct SocketInstance::Mailbox {
  std::mutex mutex;
  LaunchFn deliver;
};

namespace {

struct PendingLaunch {
  std::shared_ptr<SocketInstance::Mailbox> mailbox;
  std::vector<std::string> args;
  std::string cwd;
  std::string activation;
};

gboolean deliver_pending(gpointer data) {
  auto* pending = static_cast<PendingLaunch*>(data);
  LaunchFn deliver;
  {
    std::lock_guard lock(pending->mailbox->mutex);
    deliver = pending->mailbox->deliver;
  }
  try {
    if (deliver)
      deliver(std::move(pending->args), std::move(pending->cwd), std::move(pending->activation));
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
class SocketInstance::Server {
public:
  Server(UniqueFd listen_fd, std::shared_ptr<Mailbox> mailbox)
      : listen_fd_(std::move(listen_fd)), mailbox_(std::move(mailbox)) {}
  ~Server() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(wake_fd_.get(), &one, sizeof one);
      thread_.join();
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int listen_fd() const { return listen_fd_.get(); }

  Result<void> start() {
    wake_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_fd_) return fail(ErrorCode::kIo, errno_text("single instance: eventfd"));
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return fail(ErrorCode::kUnavailable, "single instance: reader thread: ", e.what());
    }
    return {};
  }

private:
  struct Client {
    UniqueFd fd;
    std::string bytes;
    Deadline deadline;
  };

  void run() noexcept {
    try {
      serve();
    } catch (...) {
      log::error(kLogTarget, {{"message", "single instance: the reader thread stopped"}});
    }
    clients_.clear();
  }

  void serve() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_fd_.get(), POLLIN, 0});
      // At the limit, later launches wait in the backlog until a reader's slot frees.
      fds.push_back({clients_.size() < kMaxClients ? listen_fd_.get() : -1, POLLIN, 0});
      int timeout = -1;
      for (const Client& c : clients_) {
        fds.push_back({c.fd.get(), POLLIN, 0});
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
        if (c.fd && now >= c.deadline) {
          log::warn(
              kLogTarget,
              {{"message", "single instance: a launch message did not arrive in time; dropped"}});
          answer(c, false);
        }
      }
      // A client is done once its descriptor is closed.
      std::erase_if(clients_, [](const Client& c) { return !c.fd; });
      if (fds[1].revents != 0) accept_waiting();
    }
  }

  void accept_waiting() {
    while (clients_.size() < kMaxClients) {
      UniqueFd fd(::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!fd) {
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
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
          peer.uid != ::geteuid()) {
        log::warn(kLogTarget, {{"message", "single instance: launch from another user refused"}});
        continue;
      }
      clients_.push_back({std::move(fd), {}, std::chrono::steady_clock::now() + kMessageDeadline});
    }
  }

  void read_from(Client& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) {
        c.fd.reset();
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

  // One byte ("0" taken, "1" refused) on a socket nobody else writes to; it never blocks. The
  // client is done then.
  static void answer(Client& c, bool ok) {
    (void)!::send(c.fd.get(), ok ? "0" : "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    c.fd.reset();
  }

  const UniqueFd listen_fd_;
  UniqueFd wake_fd_;
  std::shared_ptr<Mailbox> mailbox_;
  std::thread thread_;
  std::vector<Client> clients_;
};

Result<std::unique_ptr<SocketInstance>>
SocketInstance::open(const std::string& dir, const std::string& app_id, LaunchFn deliver) {
  std::string socket_path = dir + "/" + app_id + ".instance";
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(ErrorCode::kInvalidArgument,
                "single instance: socket path too long: ", socket_path);
  }
  LM_TRY(check_private_folder(dir));
  std::string lock_path = dir + "/" + app_id + ".lock";
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return fail(ErrorCode::kIo, errno_text("single instance: open " + lock_path));
  struct stat lock_st {};
  if (::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode) ||
      lock_st.st_uid != ::geteuid()) {
    return fail(ErrorCode::kConfinement, "single instance: the lock file ", lock_path,
                " is not this user's");
  }
  return std::unique_ptr<SocketInstance>(
      new SocketInstance(std::move(socket_path), std::move(lock), std::move(deliver)));
}

SocketInstance::SocketInstance(std::string socket_path, UniqueFd lock, LaunchFn deliver)
    : socket_path_(std::move(socket_path)), lock_(std::move(lock)),
      mailbox_(std::make_shared<Mailbox>()) {
  mailbox_->deliver = std::move(deliver);
}

SocketInstance::~SocketInstance() {
  {
    std::lock_guard lock(mailbox_->mutex);
    mailbox_->deliver = nullptr;
  }
  if (server_) {
    server_.reset();
    ::unlink(socket_path_.c_str());
  }
}

Result<InstanceRole> SocketInstance::claim(const std::vector<std::string>& args,
                                           const std::string& cwd, const std::string& activation) {
  if (::flock(lock_.get(), LOCK_EX | LOCK_NB) == 0) return listen();
  if (errno != EWOULDBLOCK) return fail(ErrorCode::kIo, errno_text("single instance: lock"));
  lock_.reset();
  return forward(launch_message(args, cwd, activation));
}

Result<InstanceRole> SocketInstance::listen() {
  ::unlink(socket_path_.c_str()); // left by an instance that died
  LM_TRY_ASSIGN(UniqueFd listen_fd, unix_socket());
  server_ = std::make_unique<Server>(std::move(listen_fd), mailbox_);
  sockaddr_un addr = socket_address(socket_path_);
  mode_t old = ::umask(0077);
  int rc = ::bind(server_->listen_fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(server_->listen_fd(), 8) != 0)
    return fail(ErrorCode::kIo, errno_text("single instance: listen"));
  LM_TRY(server_->start());
  return InstanceRole::kPrimary;
}

Result<InstanceRole> SocketInstance::forward(const std::string& message) {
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
    LM_TRY_ASSIGN(UniqueFd fd, unix_socket());
    sockaddr_un addr = socket_address(socket_path_);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ucred peer{};
      socklen_t len = sizeof peer;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
        return fail(ErrorCode::kIo, errno_text("single instance: peer credentials"));
      if (peer.uid != ::geteuid()) {
        return fail(ErrorCode::kConfinement, "single instance: the instance listening on ",
                    socket_path_, " runs as another user (uid ", std::to_string(peer.uid),
                    "); the launch was not handed over");
      }
      auto exchange_by = std::chrono::steady_clock::now() + kAnswerPatience;
      LM_TRY(send_all(fd.get(), message, exchange_by));
      ::shutdown(fd.get(), SHUT_WR);
      LM_TRY_ASSIGN(std::string answer, receive_all(fd.get(), 16, exchange_by));
      if (answer != "0")
        return fail(ErrorCode::kUnavailable,
                    "single instance: the running instance did not take the launch");
      return InstanceRole::kForwarded;
    }
    int err = errno;
    fd.reset();
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(ErrorCode::kUnavailable,
                  "single instance: the running instance does not answer: ", std::strerror(err));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

} // namespace lm::platform::internal
