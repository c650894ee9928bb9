// The window-state plugin: each window's size, position and flags in ".window-state.json" of the
// configuration folder; restored when a window is created, saved as it changes and when it
// closes.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/shell.h"
#include "src/window_state/window_state.h"

namespace lm::app {

// The saved record of a window after it showed `geometry`: size and position follow the window
// while it is neither maximised nor full screen (prev_x/prev_y keep that normal place), the
// flags always. Where the position is not known (Wayland), the saved place is kept.
WindowState record_geometry(std::optional<WindowState> saved,
                            const platform::WindowGeometry& geometry);

class WindowStatePlugin final : public platform::ShellPlugin {
public:
  // `config_dir` empty: the configuration folder of the application identifier. A change is
  // recorded `settle` after the window's first event of it (a window manager answers one change
  // with several events: size, then state); the file is written at most once per
  // `save_interval`, and a write held back by that is made when the interval is over.
  explicit WindowStatePlugin(
      std::filesystem::path config_dir = {},
      std::chrono::milliseconds save_interval = std::chrono::milliseconds(1000),
      std::chrono::milliseconds settle = std::chrono::milliseconds(200));

  std::string_view name() const override { return "window-state"; }
  [[nodiscard]] Result<void> initialize(platform::Shell& shell) override;
  bool handle(std::string_view command, platform::PageCall& call) override;

  // Applies the saved state of `label` (the aspects of `flags`). UI thread.
  [[nodiscard]] Result<void> restore(std::string_view label, std::uint32_t flags = kStateAll);
  // Records every open window and writes the file.
  [[nodiscard]] Result<void> save_all();

private:
  // A window restored from the file: what it first shows is what the window manager made of the
  // saved state (fitted to the monitor, clamped, perhaps maximised on its own), not the user's
  // doing. Each restored aspect keeps its saved value until the window differs from that first
  // sight.
  struct Guard {
    bool size = false;
    bool position = false;
    bool flags = false;
    std::optional<platform::WindowGeometry> first;
  };

  void on_window_event(const platform::WindowEvent& event);
  void record(std::string_view label);
  void record_pending();
  void write_when_due();
  [[nodiscard]] Result<void> write_file();
  // Logs a failed save once (with the folder) until a save succeeds again: a folder that cannot
  // be written fails every save of the run, and one line says so.
  void report_save(const Result<void>& saved);

  std::filesystem::path dir_;
  std::chrono::milliseconds save_interval_;
  std::chrono::milliseconds settle_;
  platform::Shell* shell_ = nullptr;
  std::mutex mutex_;
  WindowStateMap states_;
  std::map<std::string, Guard, std::less<>> guards_;
  std::set<std::string, std::less<>> pending_; // changed since last recorded
  bool record_armed_ = false;
  bool write_armed_ = false;
  bool dirty_ = false;
  bool save_failure_reported_ = false;
  std::chrono::steady_clock::time_point last_save_{};
};

} // namespace lm::app
