// Web-view windows by label, and events delivered into the program's own pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lm::platform {

// Where a window is and how it shows (logical pixels; the position is the window's top-left
// corner on the desktop).
struct WindowGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0; // inner size
  std::uint32_t height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;
  // False where the window system does not tell clients where their windows are (Wayland): x
  // and y then mean nothing.
  bool position_known = true;

  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};

// What apply_geometry changes.
struct GeometryChange {
  bool size = false;
  bool position = false;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = false;
  bool decorated = false;
};

// A monitor's area on the desktop, and its work area (what panels and docks leave free; zero
// when unknown), in logical pixels.
struct MonitorArea {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
};

struct WindowSpec {
  std::string label;
  std::string url; // app-relative page ("rdp/hoist.html?session=…"), served by the asset scheme
  std::string title;
  std::uint32_t width = 800; // inner size, logical pixels
  std::uint32_t height = 600;
  bool resizable = true;
  bool decorated = true;
  bool transparent = false;
};

// Thread rule: every member may be called from any thread; the GTK implementation runs the work
// on the UI thread and waits for it (never call a blocking member from inside a UI callback that
// the implementation itself is waiting on).
class WindowHost {
public:
  virtual ~WindowHost() = default;
  // Labels of every open web-view window (order unspecified).
  virtual std::vector<std::string> labels() = 0;
  virtual bool exists(std::string_view label) = 0;
  // Creates and shows the window; kConflict when the label is taken.
  [[nodiscard]] virtual Result<void> create(const WindowSpec& window_spec) = 0;
  // An ordinary close request: the window gets its own close-request event, as if its user
  // closed it. kNotFound when absent.
  [[nodiscard]] virtual Result<void> request_close(std::string_view label) = 0;
  // Sets the inner size; with `also_max`, the maximum size too (raised first so a window can grow).
  [[nodiscard]] virtual Result<void> set_size(std::string_view label, std::uint32_t width,
                                              std::uint32_t height, bool also_max) = 0;
  // Asks the window to take the input focus (it is not shown or un-minimised first) on behalf of
  // a launch: `activation` is that launch's startup id (X11) or activation token (Wayland), the
  // proof of a user's action that desktops with focus-stealing prevention look for; empty when
  // the launch brought none. kNotFound when absent.
  [[nodiscard]] virtual Result<void> focus(std::string_view label, std::string_view activation) {
    (void)label, (void)activation;
    return fail(ErrorCode::kUnavailable, "focusing windows is not offered here");
  }
  // Tells the desktop that the launch of `activation` has been handled, so that it stops showing
  // it as starting (nothing for an empty one).
  virtual void complete_launch(std::string_view activation) { (void)activation; }
  // The window's current geometry; kNotFound when absent.
  [[nodiscard]] virtual Result<WindowGeometry> geometry(std::string_view label) {
    (void)label;
    return fail(ErrorCode::kUnavailable, "window geometry is not offered here");
  }
  // Applies the parts of `geometry` that `change` names. A window not yet shown that is made
  // invisible is never shown by its creation. kNotFound when absent.
  [[nodiscard]] virtual Result<void> apply_geometry(std::string_view label,
                                                    const WindowGeometry& geometry,
                                                    const GeometryChange& change) {
    (void)label, (void)geometry, (void)change;
    return fail(ErrorCode::kUnavailable, "window geometry is not offered here");
  }
  // The monitors' areas, the primary one first (empty when unknown).
  virtual std::vector<MonitorArea> monitors() { return {}; }
};

// Thread rule: any thread. Delivers to the program's own pages only.
class PageEvents {
public:
  virtual ~PageEvents() = default;
  // Emits `event` with a JSON payload text to every page listening for it.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Evaluates a script in the window's page (ignored when the window is absent).
  virtual void eval_script(std::string_view label, std::string_view script) = 0;
  // Emits `event` to the page of one window only (ignored when the window is absent).
  virtual void emit_to(std::string_view label, std::string_view event,
                       std::string_view payload_json) {
    (void)label, (void)event, (void)payload_json;
  }
};

} // namespace lm::platform
