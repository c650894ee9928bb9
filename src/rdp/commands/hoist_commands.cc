#include "src/rdp/commands/hoist_commands.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "src/rdp/commands/arg_rules.h"

namespace lm::rdp {
namespace {

constexpr std::size_t kMaxTitleBytes = 1024;
constexpr std::size_t kMaxTitleChars = 128;
constexpr std::string_view kLogTarget = "loamstead_app_lib::rdp::commands";

std::string label_of(std::string_view hoist_id) {
  return fmt::format("{}{}", kHoistLabelPrefix, hoist_id);
}

[[nodiscard]] RdpResult<void> check_dimensions(std::uint32_t w, std::uint32_t h) {
  if (w <= kMaxHoistAxis && h <= kMaxHoistAxis) return {};
  return session_failure(fmt::format("invalid hoist dimensions: {}x{} (max 16384 per axis)", w, h));
}

bool exists(platform::WindowHost* windows, std::string_view label) {
  return windows != nullptr && windows->exists(label);
}

std::size_t open_hoist_windows(platform::WindowHost& windows) {
  std::size_t open = 0;
  for (const std::string& label : windows.labels()) {
    if (label.starts_with(kHoistLabelPrefix)) ++open;
  }
  return open;
}

struct Extent {
  std::uint32_t width = 1;
  std::uint32_t height = 1;
};

// The size a hoist window gets for `w` x `h` (0 taken as 1): no larger than the work area of the
// monitor it is on (the one under its centre; the primary one for a window not yet made or off
// every monitor). An axis of 16384 is accepted from the page, but a window that size would have
// the web view draw a surface of a gibibyte and hold the window thread for seconds. Hoist
// windows have no frame, so the inner size is the whole window. No monitor known: as asked.
Extent fitted_extent(platform::WindowHost& windows, std::string_view label, std::uint32_t w,
                     std::uint32_t h) {
  Extent out{std::max<std::uint32_t>(w, 1), std::max<std::uint32_t>(h, 1)};
  const std::vector<platform::MonitorArea> monitors = windows.monitors();
  if (monitors.empty()) return out;
  const platform::MonitorArea* on = &monitors.front();
  if (auto g = windows.geometry(label); g && g->position_known) {
    const std::int64_t cx = std::int64_t{g->x} + g->width / 2;
    const std::int64_t cy = std::int64_t{g->y} + g->height / 2;
    for (const auto& m : monitors) {
      if (cx >= m.x && cx < std::int64_t{m.x} + m.width && cy >= m.y &&
          cy < std::int64_t{m.y} + m.height) {
        on = &m;
        break;
      }
    }
  }
  const bool has_work = on->work_width > 0 && on->work_height > 0;
  const std::uint32_t room_w = has_work ? on->work_width : on->width;
  const std::uint32_t room_h = has_work ? on->work_height : on->height;
  if (room_w > 0) out.width = std::min(out.width, room_w);
  if (room_h > 0) out.height = std::min(out.height, room_h);
  return out;
}

// Creations are counted and made one at a time: calls that run side by side on the worker
// threads must not all see room for one more window.
std::mutex& creation_mutex() {
  static std::mutex m;
  return m;
}

} // namespace

RdpResult<void> hoist_create_window(platform::WindowHost* windows, std::string_view session_id,
                                    std::string_view hoist_id, std::uint32_t initial_w,
                                    std::uint32_t initial_h, std::string_view title) {
  if (auto ok = check_rdp_id("hoist_id", hoist_id, true); !ok) return ok;
  if (auto ok = check_rdp_id("session_id", session_id, true); !ok) return ok;
  if (auto ok = check_max_len("title", title, kMaxTitleBytes); !ok) return ok;
  if (auto ok = check_dimensions(initial_w, initial_h); !ok) return ok;

  const std::string label = label_of(hoist_id);
  std::lock_guard creating(creation_mutex());
  // An open window keeps its size, title and session.
  if (exists(windows, label)) return {};
  if (windows == nullptr) return session_failure("create hoist window: no windows in this process");
  if (std::size_t open = open_hoist_windows(*windows); open >= kMaxHoistWindows) {
    return session_failure(fmt::format("too many hoist windows: {} are open, the limit is {}", open,
                                       kMaxHoistWindows));
  }

  platform::WindowSpec window_spec;
  window_spec.label = label;
  window_spec.url = fmt::format("rdp/hoist.html?session={}&hoist={}", session_id, hoist_id);
  const Extent size = fitted_extent(*windows, label, initial_w, initial_h);
  window_spec.width = size.width;
  window_spec.height = size.height;
  window_spec.title = clean_display_text(title, kMaxTitleChars);
  window_spec.resizable = true;
  window_spec.decorated = false;
  window_spec.transparent = false;
  if (auto made = windows->create(window_spec); !made)
    return session_failure("create hoist window: " + made.error().message);
  return {};
}

RdpResult<void> hoist_destroy_window(platform::WindowHost* windows, std::string_view hoist_id) {
  if (auto ok = check_rdp_id("hoist_id", hoist_id); !ok) return ok;
  const std::string label = label_of(hoist_id);
  if (!exists(windows, label)) return {};
  if (auto closed = windows->request_close(label); !closed) {
    return session_failure("close hoist window: " + closed.error().message);
  }
  return {};
}

RdpResult<void> hoist_resize(platform::WindowHost* windows, std::string_view hoist_id,
                             std::uint32_t w, std::uint32_t h) {
  if (auto ok = check_rdp_id("hoist_id", hoist_id); !ok) return ok;
  if (auto ok = check_dimensions(w, h); !ok) return ok;
  const std::string label = label_of(hoist_id);
  if (!exists(windows, label))
    return session_failure(fmt::format("no hoist window with id {}", hoist_id));
  // The maximum size moves with the size, raised before the size is set so that a window can
  // grow past its previous maximum.
  const Extent size = fitted_extent(*windows, label, w, h);
  if (auto sized = windows->set_size(label, size.width, size.height, true); !sized) {
    return session_failure("set_size: " + sized.error().message);
  }
  return {};
}

std::uint32_t hoist_close_all(platform::WindowHost* windows) {
  if (windows == nullptr) return 0;
  std::uint32_t closed = 0;
  for (const std::string& label : windows->labels()) {
    if (!label.starts_with(kHoistLabelPrefix)) continue;
    if (auto ok = windows->request_close(label); !ok) {
      log::warn(kLogTarget, {{"message", fmt::format("rdp_hoist_close_all: failed to close {}: {}",
                                                     label, ok.error().message)}});
      continue;
    }
    if (closed < std::numeric_limits<std::uint32_t>::max()) ++closed;
  }
  return closed;
}

} // namespace lm::rdp
