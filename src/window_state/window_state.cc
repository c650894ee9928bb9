#include "src/window_state/window_state.h"

#include <algorithm>
#include <limits>

#include "base/file_io.h"
#include "base/json/json.h"
#include "base/json/record_table.h"
#include "base/json/writer.h"

namespace lm::app {
namespace {

[[nodiscard]] Result<std::int32_t> read_i32(const json::Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) {
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
        return static_cast<std::int32_t>(u);
    } else {
      auto i = v.get<std::int64_t>();
      if (i >= std::numeric_limits<std::int32_t>::min() &&
          i <= std::numeric_limits<std::int32_t>::max()) {
        return static_cast<std::int32_t>(i);
      }
    }
    return fail(ErrorCode::kInvalidArgument, "invalid value: ", json::describe(v),
                ", expected i32");
  }
  return fail(ErrorCode::kInvalidArgument, "invalid type: ", json::describe(v), ", expected i32");
}

constexpr json::RecordTable kWindowState{
    "struct WindowState",
    json::required("width", &WindowState::width, json::read_u32),
    json::required("height", &WindowState::height, json::read_u32),
    json::required("x", &WindowState::x, read_i32),
    json::required("y", &WindowState::y, read_i32),
    json::required("prev_x", &WindowState::prev_x, read_i32),
    json::required("prev_y", &WindowState::prev_y, read_i32),
    json::required("maximized", &WindowState::maximized, json::read_bool),
    json::required("visible", &WindowState::visible, json::read_bool),
    json::required("decorated", &WindowState::decorated, json::read_bool),
    json::required("fullscreen", &WindowState::fullscreen, json::read_bool),
};

bool overlaps(const MonitorRect& m, std::int64_t x, std::int64_t y, std::int64_t w,
              std::int64_t h) {
  // At least a 50 x 50 corner of the window must be on the monitor so the user can grab it.
  constexpr std::int64_t kGrab = 50;
  std::int64_t left = std::max<std::int64_t>(m.x, x);
  std::int64_t top = std::max<std::int64_t>(m.y, y);
  std::int64_t right = std::min<std::int64_t>(std::int64_t{m.x} + m.width, x + w);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{m.y} + m.height, y + h);
  return right - left >= std::min(kGrab, w) && bottom - top >= std::min(kGrab, h);
}

} // namespace

Result<WindowStateMap> parse_window_states(std::string_view text) {
  LM_TRY_ASSIGN(json::Value doc, json::parse_strict(text), "window state");
  if (!doc.is_object()) return fail(ErrorCode::kInvalidArgument, "window state: not a JSON object");
  WindowStateMap out;
  for (const auto& [label, value] : doc.items()) {
    auto state = kWindowState.read(value);
    if (state) out[label] = *state;
  }
  return out;
}

namespace {

void write_json(json::Writer& w, const WindowState& s) {
  w.open_object();
  w.field("width", s.width);
  w.field("height", s.height);
  w.field("x", s.x);
  w.field("y", s.y);
  w.field("prev_x", s.prev_x);
  w.field("prev_y", s.prev_y);
  w.field("maximized", s.maximized);
  w.field("visible", s.visible);
  w.field("decorated", s.decorated);
  w.field("fullscreen", s.fullscreen);
  w.close_object();
}

} // namespace

std::string write_window_states(const WindowStateMap& states) {
  std::string out;
  json::Writer w(out);
  w.open_object();
  for (const auto& [label, s] : states) {
    w.key(label);
    write_json(w, s);
  }
  w.close_object();
  return out;
}

namespace {

struct Area {
  std::int64_t x, y, w, h;
};

Area work_area(const MonitorRect& m) {
  if (m.work_width == 0 || m.work_height == 0) return {m.x, m.y, m.width, m.height};
  return {m.work_x, m.work_y, m.work_width, m.work_height};
}

// The inner extent for `want` in `room` with the frame around it. One that fits stays; one too
// big is brought down to 7/8 of the room, small enough that window managers show it as an
// ordinary window rather than clamping or maximising it, but not below the minimum while that
// fits.
std::uint32_t fit_extent(std::uint32_t want, std::int64_t room, std::uint32_t frame,
                         std::uint32_t minimum) {
  std::int64_t fits = std::max<std::int64_t>(room - frame, 1);
  if (want <= fits) return want;
  std::int64_t share = room * 7 / 8 - frame;
  std::int64_t out = std::max<std::int64_t>(share, std::min<std::int64_t>(minimum, fits));
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(out, 1, fits));
}

// `at` moved as little as possible so that [at, at + extent) lies within [start, start + room);
// the start wins where it cannot.
std::int32_t clamp_into(std::int64_t at, std::int64_t extent, std::int64_t start,
                        std::int64_t room) {
  at = std::min(at, start + room - extent);
  return static_cast<std::int32_t>(std::max(at, start));
}

} // namespace

RestorePlan plan_restore(const WindowState& saved, const std::vector<MonitorRect>& monitors,
                         bool is_main, std::uint32_t flags) {
  RestorePlan plan;
  plan.state = saved;
  auto sane = [](std::uint32_t v) { return v > 0 && v <= kMaxWindowExtent; };
  plan.apply_size = (flags & kStateSize) != 0 && sane(saved.width) && sane(saved.height);
  if (plan.apply_size) {
    plan.state.width = std::max(saved.width, kMinRestoredWidth);
    plan.state.height = std::max(saved.height, kMinRestoredHeight);
  }
  // The monitor the window lands on: the one its saved place is on, else the first.
  const MonitorRect* landing = monitors.empty() ? nullptr : &monitors.front();
  if ((flags & kStatePosition) != 0) {
    std::int64_t w = plan.apply_size ? plan.state.width : 1;
    std::int64_t h = plan.apply_size ? plan.state.height : 1;
    for (const auto& m : monitors) {
      if (overlaps(m, saved.x, saved.y, w, h)) {
        plan.apply_position = true;
        landing = &m;
        break;
      }
    }
  }
  if (landing != nullptr) {
    Area room = work_area(*landing);
    if (plan.apply_size) {
      plan.state.width =
          fit_extent(plan.state.width, room.w, kFrameAllowanceWidth, kMinRestoredWidth);
      plan.state.height =
          fit_extent(plan.state.height, room.h, kFrameAllowanceHeight, kMinRestoredHeight);
    }
    if (plan.apply_position) {
      std::int64_t w =
          (plan.apply_size ? plan.state.width : 1) + std::int64_t{kFrameAllowanceWidth};
      std::int64_t h =
          (plan.apply_size ? plan.state.height : 1) + std::int64_t{kFrameAllowanceHeight};
      plan.state.x = clamp_into(saved.x, w, room.x, room.w);
      plan.state.y = clamp_into(saved.y, h, room.y, room.h);
    }
  }
  if ((flags & kStateVisible) == 0 || is_main) plan.state.visible = true;
  if ((flags & kStateMaximized) == 0) plan.state.maximized = false;
  // The page can write the file (its folder is in the page's file scope): a planted full-screen
  // state must not give it the whole screen of the main window to draw a lock screen or a system
  // dialog on. Maximised stays: that is the window manager's, inside the work area, with its frame.
  if ((flags & kStateFullscreen) == 0 || is_main) plan.state.fullscreen = false;
  if ((flags & kStateDecorations) == 0 || is_main) plan.state.decorated = true;
  return plan;
}

Result<WindowStateMap> load_window_states(const std::filesystem::path& dir) {
  LM_TRY_ASSIGN(auto text, files::read_whole_file(dir / kWindowStateFileName),
                "window state: read");
  if (!text) return WindowStateMap{};
  return parse_window_states(*text);
}

Result<void> save_window_states(const std::filesystem::path& dir, const WindowStateMap& states) {
  LM_TRY(files::make_dirs(dir), "window state: create folder");
  std::string text = write_window_states(states);
  LM_TRY(files::replace_file(dir / kWindowStateFileName,
                             {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
         "window state: write");
  return {};
}

} // namespace lm::app
