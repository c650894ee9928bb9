// A shell without windows for start-up tests: records window requests and native listeners, and
// lets a test raise window events and emit shell events.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/shell.h"
#include "platform/shell_core.h"
#include "platform/window_host.h"

namespace lm::test {

class FakeWindowHost final : public platform::WindowHost, public platform::PageEvents {
public:
  std::vector<std::string> labels() override;
  bool exists(std::string_view label) override;
  Result<void> create(const platform::WindowSpec& window_spec) override;
  Result<void> request_close(std::string_view label) override;
  Result<void> set_size(std::string_view label, std::uint32_t width, std::uint32_t height,
                        bool also_max) override;
  void emit(std::string_view event, std::string_view payload_json) override;
  void eval_script(std::string_view label, std::string_view script) override;
  Result<void> focus(std::string_view label, std::string_view activation) override;
  void complete_launch(std::string_view activation) override;
  Result<platform::WindowGeometry> geometry(std::string_view label) override;
  Result<void> apply_geometry(std::string_view label, const platform::WindowGeometry& geometry,
                              const platform::GeometryChange& change) override;
  std::vector<platform::MonitorArea> monitors() override;

  std::set<std::string> open;              // labels of open windows
  std::set<std::string> failing;           // close requests of these labels fail
  std::vector<std::string> close_requests; // in request order
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::pair<std::string, std::string>> scripts; // (window, script)
  std::vector<std::pair<std::string, std::string>> focused; // (window, activation)
  std::vector<std::string> completed_launches;
  // What geometry() answers, by label (absent: kNotFound); apply_geometry() records its request
  // here as well as in `applied`.
  std::map<std::string, platform::WindowGeometry, std::less<>> shown;
  std::vector<std::pair<platform::WindowGeometry, platform::GeometryChange>> applied;
  std::vector<platform::MonitorArea> monitor_areas;

private:
  std::mutex mutex_;
};

class FakeShell final : public platform::Shell {
public:
  platform::WindowHost& windows() override { return host; }
  platform::PageEvents& events() override { return host; }
  const platform::AppContext& context() const override { return context_; }
  // The context the plugins read, for a test to configure before they start.
  platform::AppContext& edit_context() { return context_; }
  platform::ShellPlugin* plugin(std::string_view) override { return nullptr; }
  std::uint64_t listen(std::string event, platform::NativeListener listener) override {
    return core_.listen(std::move(event), std::move(listener));
  }
  void unlisten(std::uint64_t id) override { core_.unlisten(id); }
  bool set_window_event_handler(std::string_view label,
                                platform::WindowEventHandler handler) override;
  bool post_to_ui(std::function<void()> task) override {
    task();
    return true;
  }
  // Timers wait in a queue until run_timers().
  bool post_to_ui_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  void observe_windows(platform::WindowObserver observer) override {
    observers.push_back(std::move(observer));
  }

  // Runs the queued timers in the order they fall due, each once its delay has passed (sleeping
  // for it), including those they queue; at most `limit` of them. The number run.
  int run_timers(int limit = 100);
  // A window made: the observers' `created` hooks run, as the shell runs them before it shows.
  void created(std::string_view label);

  // Delivers an event to the window's handler, as the shell would.
  void raise(std::string_view label, platform::WindowEventKind kind);
  // Calls the native listeners of `event`.
  void emit_native(std::string_view event, std::string_view payload);

  FakeWindowHost host;
  std::map<std::string, platform::WindowEventHandler, std::less<>> handlers;
  std::vector<platform::WindowObserver> observers;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers;

private:
  platform::AppContext context_;
  platform::ShellCore core_{{}, nullptr, nullptr}; // the native listeners, as a shell keeps them
};

} // namespace lm::test
