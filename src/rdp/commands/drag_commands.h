// Bodies of the native-drag commands: full validation of the drag and its manifest, then a log
// event. No operating-system drag is originated and nothing is remembered between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/rdp/commands/rdp_error.h"
#include "src/rdp/session_args.h"

namespace lm::rdp {

inline constexpr std::size_t kMaxDragManifestEntries = 4096;

[[nodiscard]] RdpResult<void>
viewer_start_native_drag(std::string_view drag_id, const std::vector<DraggedFileInfo>& manifest);
[[nodiscard]] RdpResult<void> viewer_end_native_drag(std::string_view drag_id,
                                                     std::string_view outcome);

} // namespace lm::rdp
