// The record arguments of the session-start and native-drag commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::rdp {

struct StartHostSessionArgs {
  std::string viewer_device_id;
  std::string viewer_user_id;
  std::string viewer_pubkey_hash;
  std::string signaling_session_id;
};

struct StartViewerSessionArgs {
  std::string host_device_id;
  std::string expected_pubkey_hash;
  std::string viewer_user_id;
  std::string viewer_device_id;
  std::string signaling_session_id;
  std::optional<std::string> want_window_id;
};

struct DraggedFileInfo {
  std::string file_id;
  std::string name;
  std::optional<std::uint64_t> size;
  std::optional<std::string> mime;
};

// Object form (exact keys, unknown keys skipped, a key given twice refused) or an array of exactly
// as many values as the record has fields. Optional fields are none when absent or null. No
// length or form rule is applied to any value.
[[nodiscard]] Result<StartHostSessionArgs> read_start_host_session_args(const json::Value& value);
[[nodiscard]] Result<StartViewerSessionArgs>
read_start_viewer_session_args(const json::Value& value);
[[nodiscard]] Result<DraggedFileInfo> read_dragged_file_info(const json::Value& value);

} // namespace lm::rdp
