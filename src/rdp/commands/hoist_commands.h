// Bodies of the hoist-window commands: native windows, labelled "hoist-{id}", that show one remote
// application window each on the embedded page rdp/hoist.html. The set of hoist windows is the
// shell's windows with that label prefix; nothing else is recorded.
// Thread rule: worker threads; the window host carries each operation to the UI thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/window_host.h"
#include "src/rdp/commands/rdp_error.h"

namespace lm::rdp {

inline constexpr std::string_view kHoistLabelPrefix = "hoist-";
inline constexpr std::uint32_t kMaxHoistAxis = 16384;
// How many hoist windows may be open at once. Each holds a web process of its own (some 80 MB),
// so a page that asks for more gets an error instead of exhausting the machine.
inline constexpr std::size_t kMaxHoistWindows = 16;

// `windows` may be null (a host without windows): no window exists and none can be built.
// With kMaxHoistWindows hoist windows open, a new one is refused ("too many hoist windows: …");
// asking for one that is open still succeeds.
[[nodiscard]] RdpResult<void> hoist_create_window(platform::WindowHost* windows,
                                                  std::string_view session_id,
                                                  std::string_view hoist_id,
                                                  std::uint32_t initial_w, std::uint32_t initial_h,
                                                  std::string_view title);
[[nodiscard]] RdpResult<void> hoist_destroy_window(platform::WindowHost* windows,
                                                   std::string_view hoist_id);
[[nodiscard]] RdpResult<void> hoist_resize(platform::WindowHost* windows, std::string_view hoist_id,
                                           std::uint32_t w, std::uint32_t h);
// How many close requests the shell accepted; never fails.
std::uint32_t hoist_close_all(platform::WindowHost* windows);

} // namespace lm::rdp
