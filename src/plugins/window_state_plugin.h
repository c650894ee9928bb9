// The window-state plugin: each window's size, position and flags in ".window-state.json" of the
// configuration folder; restored when a window is created, saved as it changes and when it
// closes.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/shell.h"
#include "src/window_state/window_state.h"

namespace lm::app {

// The saved record of a window after it showed `geometry`: size and position follow the window
// while it is neither maximised nor full screen (prev_x/prev_y keep that normal place), the
// flags always.
WindowState record_geometry(std::optional<WindowState> saved,
                            const platform::WindowGeometry& geometry);

class WindowStatePlugin final : public platform::ShellPlugin {
public:
  // `config_dir` empty: the configuration folder of the application identifier.
  explicit WindowStatePlugin(
      std::filesystem::path config_dir = {},
      std::chrono::milliseconds save_interval = std::chrono::milliseconds(1000));

  std::string_view name() const override { return "window-state"; }
  Result<void> initialize(platform::Shell& shell) override;
  bool handle(std::string_view command, platform::PageCall& call) override;

  // Applies the saved state of `label` (the aspects of `flags`). UI thread.
  [[nodiscard]] Result<void> restore(std::string_view label, std::uint32_t flags = kStateAll);
  // Records every open window and writes the file.
  [[nodiscard]] Result<void> save_all();

private:
  void on_window_event(const platform::WindowEvent& event);
  void record(std::string_view label);
  Result<void> write_file();

  std::filesystem::path dir_;
  std::chrono::milliseconds save_interval_;
  platform::Shell* shell_ = nullptr;
  std::mutex mutex_;
  WindowStateMap states_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point last_save_{};
};

} // namespace lm::app
