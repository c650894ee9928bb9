// Saved window geometry and flags (".window-state.json" in the configuration folder), and the
// rules for restoring it safely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lm::app {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

// Which aspects are saved and restored (all six by default).
enum WindowStateFlags : std::uint32_t {
  kStateSize = 1 << 0,
  kStatePosition = 1 << 1,
  kStateMaximized = 1 << 2,
  kStateVisible = 1 << 3,
  kStateDecorations = 1 << 4,
  kStateFullscreen = 1 << 5,
  kStateAll = 0x3F,
};

struct WindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  friend bool operator==(const WindowState&, const WindowState&) = default;
};

using WindowStateMap = std::map<std::string, WindowState>;

// Reads the file text: one object keyed by window label. A malformed entry is skipped; a text
// that is not a JSON object is an error (the caller then starts without saved state).
[[nodiscard]] Result<WindowStateMap> parse_window_states(std::string_view text);
// Writes the map as compact JSON, entries in label order, fields in their fixed order.
std::string write_window_states(const WindowStateMap& states);

// A monitor's area on the desktop and its work area (the part panels and docks leave free; the
// whole area when unknown), in logical pixels.
struct MonitorRect {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::int32_t work_x = 0, work_y = 0;
  std::uint32_t work_width = 0, work_height = 0;
};

// The smallest inner size a restored window gets: room enough to use the page and to grab the
// window.
inline constexpr std::uint32_t kMinRestoredWidth = 320;
inline constexpr std::uint32_t kMinRestoredHeight = 240;
// The largest extent a window system takes; a saved size past it cannot be right and is refused.
inline constexpr std::uint32_t kMaxWindowExtent = 32767;
// Room left around a fitted inner size for the window manager's title bar and borders.
inline constexpr std::uint32_t kFrameAllowanceWidth = 16;
inline constexpr std::uint32_t kFrameAllowanceHeight = 48;

// What to apply when a window is created from saved state:
// - a size outside 1..kMaxWindowExtent is refused (the window keeps its default size); any other
//   is raised to the minimum and fitted to the work area of the monitor the window lands on (the
//   one its saved place is on, else the first monitor), frame included: one too big for it is
//   brought down to 7/8 of the work area, so that the window manager need not clamp or maximise
//   it;
// - a position is applied only where a 50 x 50 corner of the window lies on a monitor, and then
//   moved as far as needed to bring the whole fitted window onto that monitor's work area;
// - with `is_main`, never hidden, never without the window manager's title bar and frame, and
//   never full screen (it can be maximised).
// The saved state itself is not changed: `state` is what to show now.
struct RestorePlan {
  bool apply_size = false;
  bool apply_position = false;
  WindowState state;
};
RestorePlan plan_restore(const WindowState& saved, const std::vector<MonitorRect>& monitors,
                         bool is_main, std::uint32_t flags = kStateAll);

// Loads the file from `dir`; absent file is an empty map.
[[nodiscard]] Result<WindowStateMap> load_window_states(const std::filesystem::path& dir);
// Saves atomically (temporary file, fsync, rename) into `dir`, creating it when needed.
[[nodiscard]] Result<void> save_window_states(const std::filesystem::path& dir,
                                              const WindowStateMap& states);

} // namespace lm::app
