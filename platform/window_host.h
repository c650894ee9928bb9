// Web-view windows by label, and events delivered into the program's own pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lm::platform {

struct WindowSpec {
  std::string label;
  std::string url;  // app-relative page ("rdp/hoist.html?session=…"), served by the asset scheme
  std::string title;
  std::uint32_t width = 800;   // inner size, logical pixels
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
  [[nodiscard]] virtual Result<void> create(const WindowSpec& spec) = 0;
  // An ordinary close request: the window gets its own close-request event, as if its user
  // closed it. kNotFound when absent.
  [[nodiscard]] virtual Result<void> request_close(std::string_view label) = 0;
  // Sets the inner size; with `also_max`, the maximum size too (raised first so a window can grow).
  [[nodiscard]] virtual Result<void> set_size(std::string_view label, std::uint32_t width,
                                              std::uint32_t height, bool also_max) = 0;
};

// Thread rule: any thread. Delivers to the program's own pages only.
class PageEvents {
 public:
  virtual ~PageEvents() = default;
  // Emits `event` with a JSON payload text to every page listening for it.
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
  // Evaluates a script in the window's page (ignored when the window is absent).
  virtual void eval_script(std::string_view label, std::string_view script) = 0;
};

}  // namespace lm::platform
