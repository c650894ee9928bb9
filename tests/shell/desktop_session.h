// Desktops of a test's own for the program's windows: an X server (Xvfb on the first free display)
// with a real window manager, or a headless Wayland compositor on a socket of its own, and a
// small X client that finds the program's window, reads its properties and asks the window
// manager for what a user would do (maximise, resize, close).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace lm::test {

// A process started for a desktop, its output in a log file, ended with the desktop.
class DesktopProcess {
public:
  DesktopProcess() = default;
  ~DesktopProcess();
  DesktopProcess(const DesktopProcess&) = delete;
  DesktopProcess& operator=(const DesktopProcess&) = delete;
  // `pass_fd` (>= 3) is inherited by the child as it is.
  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const std::filesystem::path& log, int pass_fd = -1);
  bool running();
  void stop();

private:
  pid_t pid_ = -1;
};

class XDesktop {
public:
  enum class Manager { kNone, kOpenbox };
  // Logs and the window manager's files go below `dir`.
  XDesktop(Manager manager, const std::filesystem::path& dir);
  ~XDesktop();

  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const std::string& display() const { return display_; }
  // What the window manager wrote so far.
  std::string manager_log() const;
  // "DISPLAY=…" and no Wayland display, for the program.
  std::vector<std::string> env() const;

private:
  std::filesystem::path dir_;
  std::string display_;
  std::string why_not_;
  DesktopProcess server_;
  DesktopProcess manager_;
};

class WaylandDesktop {
public:
  enum class Compositor { kWeston, kMutter };
  // A headless compositor with one 1920 x 1080 output: weston's headless backend (output scale
  // `scale`), or mutter's headless mode with a virtual monitor (it needs the session bus of
  // `bus_env`). Its socket is made in `runtime_dir` (the program's XDG_RUNTIME_DIR).
  WaylandDesktop(const std::filesystem::path& runtime_dir, const std::filesystem::path& dir,
                 Compositor compositor = Compositor::kWeston, int scale = 1,
                 const std::vector<std::string>& bus_env = {});
  ~WaylandDesktop();

  bool ready() const { return why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  std::string compositor_log() const;
  // WAYLAND_DISPLAY, GDK_BACKEND=wayland and no X display, for the program.
  std::vector<std::string> env() const;

private:
  std::filesystem::path dir_;
  std::string socket_;
  std::string why_not_;
  DesktopProcess compositor_;
};

// An X client of the test's own.
class XProbe {
public:
  explicit XProbe(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;
  bool ok() const { return display_ != nullptr; }

  struct Frame {
    int x = 0, y = 0;               // the window's inner top-left on the screen
    unsigned width = 0, height = 0; // inner size (device pixels)
  };

  // The mapped top-level window of process `pid`; 0 until there is one within `timeout_ms`.
  unsigned long wait_window(pid_t pid, int timeout_ms);
  Frame frame(unsigned long window);
  std::vector<long> cardinals(unsigned long window, const std::string& property);
  std::vector<std::string> atoms(unsigned long window, const std::string& property);
  // A text property (STRING or UTF8_STRING; WM_CLASS as "instance,class").
  std::string text(unsigned long window, const std::string& property);
  unsigned long active_window();
  // What a user's action would ask of the window manager.
  void set_maximized(unsigned long window, bool maximized);
  void resize(unsigned long window, unsigned width, unsigned height);
  void close(unsigned long window);
  // The X server's time now (a property change on a window of the probe's own).
  std::uint32_t server_time();
  // A plain window of the probe's own, mapped (a window manager focuses it).
  unsigned long map_own_window();

private:
  Display* display_ = nullptr;
  unsigned long own_ = 0;
};

} // namespace lm::test
