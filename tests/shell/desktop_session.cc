#include "tests/shell/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace lm::test {
namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

bool has_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Each desktop of this process gets a socket name of its own.
std::string unique_name(std::string_view kind) {
  static std::atomic<int> next{0};
  return "lm-test-" + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(next++);
}

// Errors of requests about windows that went meanwhile are not the test's failures.
int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

} // namespace

// ---- DesktopProcess ----

DesktopProcess::~DesktopProcess() {
  stop();
}

bool DesktopProcess::start(const std::vector<std::string>& argv,
                           const std::vector<std::string>& extra_env,
                           const std::filesystem::path& log, int pass_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args_storage = argv;
  std::vector<char*> args;
  for (auto& a : args_storage) args.push_back(a.data());
  args.push_back(nullptr);
  std::set<std::string> replaced;
  for (const auto& e : extra_env) replaced.insert(e.substr(0, e.find('=')));
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (replaced.count(entry.substr(0, entry.find('='))) == 0) env_storage.push_back(entry);
  }
  for (const auto& e : extra_env) {
    if (e.back() != '=') env_storage.push_back(e); // "NAME=" removes the variable
  }
  std::vector<char*> env;
  for (auto& e : env_storage) env.push_back(e.data());
  env.push_back(nullptr);
  if (pass_fd >= 0) ::fcntl(pass_fd, F_SETFD, 0);
  int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return pid_ > 0;
}

bool DesktopProcess::running() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void DesktopProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---- XDesktop ----

XDesktop::XDesktop(Manager manager, const std::filesystem::path& dir) : dir_(dir) {
  std::filesystem::create_directories(dir_);
  if (!has_program("Xvfb")) {
    why_not_ = "Xvfb is not installed";
    return;
  }
  // The first free display; -displayfd names it once the server is ready.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    why_not_ = "pipe failed";
    return;
  }
  bool started = server_.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                "1920x1080x24", "-nolisten", "tcp", "-noreset"},
                               {}, dir_ / "xvfb.log", fds[1]);
  ::close(fds[1]);
  std::string number;
  if (started) {
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && number.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 100) > 0) {
        char buf[16];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    why_not_ = "Xvfb did not start: " + file_text(dir_ / "xvfb.log");
    return;
  }
  display_ = ":" + number;
  if (manager == Manager::kNone) return;
  if (!has_program("openbox")) {
    why_not_ = "openbox is not installed (scripts/deps.sh installs it)";
    return;
  }
  manager_.start({"openbox", "--sm-disable", "--debug"},
                 {"DISPLAY=" + display_, "HOME=" + dir_.string(),
                  "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                  "XDG_CACHE_HOME=" + (dir_ / "cache").string()},
                 dir_ / "wm.log");
  // Ready once it announces itself on the root window.
  XProbe probe(display_);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe.ok() && !probe.cardinals(0, "_NET_SUPPORTING_WM_CHECK").empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why_not_ = "openbox did not start: " + manager_log();
}

XDesktop::~XDesktop() {
  manager_.stop();
  server_.stop();
}

std::string XDesktop::manager_log() const {
  return file_text(dir_ / "wm.log");
}

std::vector<std::string> XDesktop::env() const {
  return {"DISPLAY=" + display_, "WAYLAND_DISPLAY=", "GDK_BACKEND=x11"};
}

// ---- WaylandDesktop ----

WaylandDesktop::WaylandDesktop(const std::filesystem::path& runtime_dir,
                               const std::filesystem::path& dir, Compositor compositor, int scale,
                               const std::vector<std::string>& bus_env)
    : dir_(dir), socket_(unique_name("wayland")) {
  std::filesystem::create_directories(dir_);
  const std::string name = compositor == Compositor::kWeston ? "weston" : "mutter";
  if (!has_program(name)) {
    why_not_ = name + " is not installed (scripts/deps.sh installs it)";
    return;
  }
  std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime_dir.string(),
                                  "DISPLAY=", "WAYLAND_DISPLAY="};
  if (compositor == Compositor::kWeston) {
    compositor_.start({"weston", "--backend=headless-backend.so", "--socket=" + socket_,
                       "--width=1920", "--height=1080", "--scale=" + std::to_string(scale),
                       "--idle-time=0", "--no-config"},
                      env, dir_ / "compositor.log");
  } else {
    env.insert(env.end(), bus_env.begin(), bus_env.end());
    compositor_.start({"mutter", "--headless", "--wayland", "--no-x11",
                       "--wayland-display=" + socket_, "--virtual-monitor", "1920x1080"},
                      env, dir_ / "compositor.log");
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    // Weston is ready once it launches its shell client; mutter once its socket is there.
    if (std::filesystem::exists(runtime_dir / socket_) &&
        (compositor == Compositor::kMutter ||
         compositor_log().find("launching '") != std::string::npos)) {
      if (compositor == Compositor::kMutter)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return;
    }
    if (!compositor_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why_not_ = name + " did not start: " + compositor_log();
}

WaylandDesktop::~WaylandDesktop() {
  compositor_.stop();
}

std::string WaylandDesktop::compositor_log() const {
  return file_text(dir_ / "compositor.log");
}

std::vector<std::string> WaylandDesktop::env() const {
  return {"WAYLAND_DISPLAY=" + socket_, "GDK_BACKEND=wayland", "DISPLAY="};
}

// ---- XProbe ----

XProbe::XProbe(const std::string& display) {
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
}

XProbe::~XProbe() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

namespace {

std::vector<unsigned char> property_bytes(Display* d, Window w, const std::string& name, Atom& type,
                                          int& format, unsigned long& count) {
  std::vector<unsigned char> out;
  Atom atom = XInternAtom(d, name.c_str(), True);
  if (atom == 0) return out;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, atom, 0, 1 << 24, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    return out;
  }
  std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  out.assign(data, data + count * unit);
  XFree(data);
  return out;
}

void send_to_root(Display* d, Window w, const char* message, long l0, long l1, long l2, long l3,
                  long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, message, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, XDefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
             &e);
  XFlush(d);
}

} // namespace

std::vector<long> XProbe::cardinals(unsigned long window, const std::string& property) {
  if (display_ == nullptr) return {};
  Window w = window != 0 ? window : XDefaultRootWindow(display_);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  auto bytes = property_bytes(display_, w, property, type, format, count);
  // An empty property has no bytes to copy (memcpy takes no null pointer, even for nothing).
  if (format != 32 || count == 0) return {};
  std::vector<long> out(count);
  std::memcpy(out.data(), bytes.data(), count * sizeof(long));
  return out;
}

std::vector<std::string> XProbe::atoms(unsigned long window, const std::string& property) {
  std::vector<std::string> out;
  for (long a : cardinals(window, property)) {
    char* name = XGetAtomName(display_, static_cast<Atom>(a));
    if (name != nullptr) out.emplace_back(name);
    XFree(name);
  }
  return out;
}

std::string XProbe::text(unsigned long window, const std::string& property) {
  if (display_ == nullptr) return {};
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  auto bytes = property_bytes(display_, window, property, type, format, count);
  if (format != 8) return {};
  std::string out(bytes.begin(), bytes.end());
  // WM_CLASS holds two texts, each ending in a NUL.
  while (!out.empty() && out.back() == '\0') out.pop_back();
  for (char& c : out) {
    if (c == '\0') c = ',';
  }
  return out;
}

unsigned long XProbe::wait_window(pid_t pid, int timeout_ms) {
  if (display_ == nullptr) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    // Top-level windows: the root's children and, under a reparenting window manager, theirs.
    std::vector<Window> candidates;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(display_, XDefaultRootWindow(display_), &root, &parent, &children, &n) != 0) {
      for (unsigned i = 0; i < n; ++i) {
        candidates.push_back(children[i]);
        Window r2 = 0, p2 = 0, *inner = nullptr;
        unsigned m = 0;
        if (XQueryTree(display_, children[i], &r2, &p2, &inner, &m) != 0) {
          for (unsigned j = 0; j < m; ++j) candidates.push_back(inner[j]);
          if (inner != nullptr) XFree(inner);
        }
      }
      if (children != nullptr) XFree(children);
    }
    for (Window w : candidates) {
      auto owner = cardinals(w, "_NET_WM_PID");
      if (owner.empty() || owner[0] != pid) continue;
      if (text(w, "WM_CLASS").empty()) continue;
      XWindowAttributes attrs{};
      if (XGetWindowAttributes(display_, w, &attrs) != 0 && attrs.map_state == IsViewable) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

XProbe::Frame XProbe::frame(unsigned long window) {
  Frame f;
  if (display_ == nullptr) return f;
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(display_, window, &attrs) == 0) return f;
  Window child = 0;
  XTranslateCoordinates(display_, window, XDefaultRootWindow(display_), 0, 0, &f.x, &f.y, &child);
  f.width = static_cast<unsigned>(attrs.width);
  f.height = static_cast<unsigned>(attrs.height);
  return f;
}

unsigned long XProbe::active_window() {
  auto active = cardinals(0, "_NET_ACTIVE_WINDOW");
  return active.empty() ? 0 : static_cast<unsigned long>(active[0]);
}

void XProbe::set_maximized(unsigned long window, bool maximized) {
  if (display_ == nullptr) return;
  long add = maximized ? 1 : 0;
  send_to_root(display_, window, "_NET_WM_STATE", add,
               static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_VERT", False)),
               static_cast<long>(XInternAtom(display_, "_NET_WM_STATE_MAXIMIZED_HORZ", False)), 2,
               0);
}

void XProbe::resize(unsigned long window, unsigned width, unsigned height) {
  if (display_ == nullptr) return;
  // What a user's drag asks of the window manager: a new size, the place kept (source 2).
  const long flags = (1L << 10) | (1L << 11) | (2L << 12);
  send_to_root(display_, window, "_NET_MOVERESIZE_WINDOW", flags, 0, 0, width, height);
}

void XProbe::close(unsigned long window) {
  if (display_ == nullptr) return;
  send_to_root(display_, window, "_NET_CLOSE_WINDOW", CurrentTime, 2, 0, 0, 0);
}

std::uint32_t XProbe::server_time() {
  if (display_ == nullptr) return 0;
  if (own_ == 0) {
    own_ = XCreateSimpleWindow(display_, XDefaultRootWindow(display_), 0, 0, 10, 10, 0, 0, 0);
  }
  XSelectInput(display_, own_, PropertyChangeMask);
  Atom atom = XInternAtom(display_, "LM_TEST_TIME", False);
  unsigned char zero = 0;
  XChangeProperty(display_, own_, atom, XA_STRING, 8, PropModeReplace, &zero, 0);
  XFlush(display_);
  XEvent e{};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    while (XCheckTypedWindowEvent(display_, own_, PropertyNotify, &e)) {
      if (e.xproperty.atom == atom) return static_cast<std::uint32_t>(e.xproperty.time);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

unsigned long XProbe::map_own_window() {
  if (display_ == nullptr) return 0;
  if (own_ == 0) server_time();
  XStoreName(display_, own_, "lm-test-focus-holder");
  XResizeWindow(display_, own_, 300, 200);
  XMapWindow(display_, own_);
  XFlush(display_);
  return own_;
}

} // namespace lm::test
