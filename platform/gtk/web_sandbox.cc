// The web content process runs in WebKit's sandbox (bubblewrap, with a D-Bus proxy) wherever
// that can start; a trial run of bubblewrap with the namespaces it needs tells. Where it cannot
// (no user namespaces, the tools missing), the program starts anyway and says so once.
//
// The trial is started as the shell begins and waited for only when the sandbox is configured,
// so it runs while the display is opened and the web context is made. It is started with
// posix_spawn from the thread that later waits for it: no copy of the program's page tables, and
// bubblewrap's --die-with-parent ties it to that thread's life.
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk::internal {
namespace {

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";
// What the trial's standard error may say; the rest is read and dropped.
constexpr std::size_t kMaxTrialText = 4096;

// Why a connection to the Unix socket at `path` fails ("" when it is taken).
std::string unix_socket_refusal(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return "its path is too long";
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Without blocking: a server whose queue of connections is full still answers.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return g_strerror(errno);
  const bool taken =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  const int error = taken ? 0 : errno;
  ::close(fd);
  if (taken || error == EAGAIN || error == EINPROGRESS) return {};
  return g_strerror(error);
}

// Why the sandbox cannot start whatever bubblewrap says ("" when nothing stands in its way).
std::string sandbox_obstacle(const SandboxTools& tools) {
  for (const std::string& tool : {tools.bubblewrap, tools.dbus_proxy}) {
    if (!g_file_test(tool.c_str(), G_FILE_TEST_IS_EXECUTABLE)) return tool + " is not installed";
  }
  // Inside its own network namespace the web process reaches an X server only through the
  // socket file of its display, not the abstract socket others use.
  const char* display = g_getenv("DISPLAY");
  if (display != nullptr && display[0] == ':' && g_getenv("WAYLAND_DISPLAY") == nullptr) {
    std::string number(display + 1);
    number = number.substr(0, number.find('.'));
    std::string socket = "/tmp/.X11-unix/X" + number;
    if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS))
      return "the display's socket " + socket + " is missing";
    // A socket file no server answers on (left by a server that ended, or passed over by one
    // that took the abstract socket only) would leave the web process without a display.
    if (std::string refused = unix_socket_refusal(socket); !refused.empty())
      return "the display's socket " + socket + " does not answer: " + refused;
  }
  return {};
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string namespaces_refused(const std::string& cause) {
  return "bubblewrap cannot create its namespaces" + (cause.empty() ? std::string() : ": " + cause);
}

} // namespace

SandboxTools SandboxTools::installed() {
  return {kBubblewrap, kDbusProxy};
}

std::vector<std::string> SandboxTrial::command(const SandboxTools& tools) {
  return {tools.bubblewrap,
          "--ro-bind",
          "/",
          "/",
          "--unshare-user-try",
          "--unshare-pid",
          "--unshare-ipc",
          "--unshare-uts",
          "--unshare-net",
          "--die-with-parent",
          "--",
          "/bin/true"};
}

SandboxTrial SandboxTrial::start(const SandboxTools& tools) {
  SandboxTrial trial;
  trial.why_ = sandbox_obstacle(tools);
  if (!trial.why_.empty()) return trial;
  int err[2] = {-1, -1};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    trial.why_ = namespaces_refused(std::string("no pipe for the trial run: ") + g_strerror(errno));
    return trial;
  }
  std::vector<std::string> words = command(tools);
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing of the program's but the standard streams reaches the trial.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    trial.why_ = namespaces_refused("cannot run " + tools.bubblewrap + ": " + g_strerror(rc));
    return trial;
  }
  trial.pid_ = pid;
  trial.stderr_fd_ = err[0];
  return trial;
}

SandboxTrial::SandboxTrial(SandboxTrial&& other) noexcept
    : pid_(other.pid_), stderr_fd_(other.stderr_fd_), why_(std::move(other.why_)) {
  other.pid_ = -1;
  other.stderr_fd_ = -1;
}

SandboxTrial::~SandboxTrial() {
  // Never waited for (the shell did not start): the trial is ended and reaped here.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

std::optional<std::string> SandboxTrial::finish() {
  if (pid_ > 0) {
    std::string said;
    char buffer[512];
    for (;;) {
      const ssize_t n = ::read(stderr_fd_, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      said.append(buffer, std::min(static_cast<std::size_t>(n), kMaxTrialText - said.size()));
    }
    ::close(stderr_fd_);
    stderr_fd_ = -1;
    int status = 0;
    pid_t reaped = -1;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    const int wait_error = errno;
    pid_ = -1;
    if (reaped < 0) {
      why_ = namespaces_refused(std::string("its trial run was lost: ") + g_strerror(wait_error));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::string cause = trimmed(std::move(said));
      if (cause.empty()) {
        cause = WIFEXITED(status)
                    ? "it ended with status " + std::to_string(WEXITSTATUS(status))
                    : std::string("it was ended by signal ") + std::to_string(WTERMSIG(status));
      }
      why_ = namespaces_refused(cause);
    }
  }
  if (why_.empty()) return std::nullopt;
  return why_;
}

// The sandbox's state; when it is off, why, for the user to see as well.
std::optional<std::string> configure_sandbox(WebKitWebContext* context, SandboxTrial& trial) {
  std::optional<std::string> why = trial.finish();
  if (!why) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return std::nullopt;
  }
  log::warn(kLogTarget, {{"message", "web content sandbox off"}, {"cause", *why}});
  return why;
}

} // namespace lm::platform::gtk::internal
