#include "src/rdp/session_args.h"

#include "loamstead-rdp-crypto/record_forms.h"

namespace lm::rdp {
namespace {

constexpr json::RecordTable kStartHostSessionArgs{
    "struct StartHostSessionArgs",
    json::required("viewer_device_id", &StartHostSessionArgs::viewer_device_id, json::read_text),
    json::required("viewer_user_id", &StartHostSessionArgs::viewer_user_id, json::read_text),
    json::required("viewer_pubkey_hash", &StartHostSessionArgs::viewer_pubkey_hash,
                   json::read_text),
    json::required("signaling_session_id", &StartHostSessionArgs::signaling_session_id,
                   json::read_text),
};

constexpr json::RecordTable kStartViewerSessionArgs{
    "struct StartViewerSessionArgs",
    json::required("host_device_id", &StartViewerSessionArgs::host_device_id, json::read_text),
    json::required("expected_pubkey_hash", &StartViewerSessionArgs::expected_pubkey_hash,
                   json::read_text),
    json::required("viewer_user_id", &StartViewerSessionArgs::viewer_user_id, json::read_text),
    json::required("viewer_device_id", &StartViewerSessionArgs::viewer_device_id, json::read_text),
    json::required("signaling_session_id", &StartViewerSessionArgs::signaling_session_id,
                   json::read_text),
    json::optional("want_window_id", &StartViewerSessionArgs::want_window_id, json::read_text),
};

constexpr json::RecordTable kDraggedFileInfo{
    "struct DraggedFileInfo",
    json::required("file_id", &DraggedFileInfo::file_id, json::read_text),
    json::required("name", &DraggedFileInfo::name, json::read_text),
    json::optional("size", &DraggedFileInfo::size, json::read_u64),
    json::optional("mime", &DraggedFileInfo::mime, json::read_text),
};

} // namespace

// Every field, optional ones included, must stand in the array form.
using rdp_crypto::read_record;

Result<StartHostSessionArgs> read_start_host_session_args(const json::Value& value) {
  return read_record(value, kStartHostSessionArgs);
}

Result<StartViewerSessionArgs> read_start_viewer_session_args(const json::Value& value) {
  return read_record(value, kStartViewerSessionArgs);
}

Result<DraggedFileInfo> read_dragged_file_info(const json::Value& value) {
  return read_record(value, kDraggedFileInfo);
}

} // namespace lm::rdp
