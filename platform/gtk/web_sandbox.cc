// The web content process runs in WebKit's sandbox (bubblewrap, with a D-Bus proxy) wherever
// that can start; a trial run of bubblewrap with the namespaces it needs tells. Where it cannot
// (no user namespaces, the tools missing), the program starts anyway and says so once.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "base/log.h"
#include "platform/gtk/internal/shell_impl.h"

namespace lm::platform::gtk::internal {
namespace {

constexpr const char* kBubblewrap = "/usr/bin/bwrap";
constexpr const char* kDbusProxy = "/usr/bin/xdg-dbus-proxy";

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

bool sandbox_can_start(std::string& why) {
  for (const char* tool : {kBubblewrap, kDbusProxy}) {
    if (!g_file_test(tool, G_FILE_TEST_IS_EXECUTABLE)) {
      why = std::string(tool) + " is not installed";
      return false;
    }
  }
  // Inside its own network namespace the web process reaches an X server only through the
  // socket file of its display, not the abstract socket others use.
  const char* display = g_getenv("DISPLAY");
  if (display != nullptr && display[0] == ':' && g_getenv("WAYLAND_DISPLAY") == nullptr) {
    std::string number(display + 1);
    number = number.substr(0, number.find('.'));
    std::string socket = "/tmp/.X11-unix/X" + number;
    if (!g_file_test(socket.c_str(), G_FILE_TEST_EXISTS)) {
      why = "the display's socket " + socket + " is missing";
      return false;
    }
    // A socket file no server answers on (left by a server that ended, or passed over by one
    // that took the abstract socket only) would leave the web process without a display.
    if (std::string refused = unix_socket_refusal(socket); !refused.empty()) {
      why = "the display's socket " + socket + " does not answer: " + refused;
      return false;
    }
  }
  const char* argv[] = {kBubblewrap,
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
                        "/bin/true",
                        nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                   nullptr, nullptr, &err, &status, &error);
  bool ok = ran && g_spawn_check_wait_status(status, nullptr);
  if (!ok) {
    std::string cause = error != nullptr ? error->message : (err != nullptr ? err : "");
    while (!cause.empty() && (cause.back() == '\n' || cause.back() == ' ')) cause.pop_back();
    why =
        "bubblewrap cannot create its namespaces" + (cause.empty() ? std::string() : ": " + cause);
  }
  if (error != nullptr) g_error_free(error);
  g_free(err);
  return ok;
}

} // namespace

// The sandbox's state; when it is off, why, for the user to see as well.
std::optional<std::string> configure_sandbox(WebKitWebContext* context) {
  std::string why;
  if (sandbox_can_start(why)) {
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    return std::nullopt;
  }
  log::warn(kLogTarget, {{"message", "web content sandbox off"}, {"cause", why}});
  return why;
}

} // namespace lm::platform::gtk::internal
