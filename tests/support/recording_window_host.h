// A window host in memory: windows by label with their settings, size and maximum size; any
// operation can be made to fail; every call is recorded in order.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_host.h"

namespace lm::test {

class RecordingWindowHost final : public platform::WindowHost {
public:
  struct Window {
    platform::WindowSpec window_spec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> max_size;
  };

  std::vector<std::string> labels() override;
  bool exists(std::string_view label) override;
  Result<void> create(const platform::WindowSpec& window_spec) override;
  // Closes at once (the fake has no close-request handling of its own).
  Result<void> request_close(std::string_view label) override;
  Result<void> set_size(std::string_view label, std::uint32_t width, std::uint32_t height,
                        bool also_max) override;
  // Where a window is: its place in `places` (kNotFound without one) and its current size.
  Result<platform::WindowGeometry> geometry(std::string_view label) override;
  std::vector<platform::MonitorArea> monitors() override;

  void add(std::string label); // an open window made elsewhere (e.g. "main")
  std::optional<Window> window(std::string_view label);
  std::vector<std::string> calls();

  // Errors the next calls of an operation return (by label for close; any label otherwise).
  std::optional<Error> fail_create;
  std::optional<Error> fail_set_size;
  std::map<std::string, Error, std::less<>> fail_close;
  // The monitors (none: unknown) and the windows' places on the desktop, by label.
  std::vector<platform::MonitorArea> monitor_areas;
  std::map<std::string, std::pair<std::int32_t, std::int32_t>, std::less<>> places;
  // How long a creation takes (as the trip to a UI thread would), before the window exists.
  std::chrono::milliseconds create_delay{0};

private:
  std::mutex mutex_;
  std::map<std::string, Window, std::less<>> windows_;
  std::vector<std::string> calls_;
};

} // namespace lm::test
