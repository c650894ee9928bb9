#include "src/rdp/session_args.h"

#include "loamstead-rdp-crypto/record_forms.h"

namespace lm::rdp {

// Every field, optional ones included, must stand in the array form.
using rdp_crypto::locate_record;

Result<StartHostSessionArgs> read_start_host_session_args(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"viewer_device_id", "viewer_user_id",
                                                 "viewer_pubkey_hash", "signaling_session_id"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct StartHostSessionArgs", kFields));
  StartHostSessionArgs out;
  LM_TRY_ASSIGN(out.viewer_device_id,
                f.required(json::field(kFields, "viewer_device_id"), json::read_text));
  LM_TRY_ASSIGN(out.viewer_user_id,
                f.required(json::field(kFields, "viewer_user_id"), json::read_text));
  LM_TRY_ASSIGN(out.viewer_pubkey_hash,
                f.required(json::field(kFields, "viewer_pubkey_hash"), json::read_text));
  LM_TRY_ASSIGN(out.signaling_session_id,
                f.required(json::field(kFields, "signaling_session_id"), json::read_text));
  return out;
}

Result<StartViewerSessionArgs> read_start_viewer_session_args(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"host_device_id",       "expected_pubkey_hash",
                                                 "viewer_user_id",       "viewer_device_id",
                                                 "signaling_session_id", "want_window_id"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct StartViewerSessionArgs", kFields));
  StartViewerSessionArgs out;
  LM_TRY_ASSIGN(out.host_device_id,
                f.required(json::field(kFields, "host_device_id"), json::read_text));
  LM_TRY_ASSIGN(out.expected_pubkey_hash,
                f.required(json::field(kFields, "expected_pubkey_hash"), json::read_text));
  LM_TRY_ASSIGN(out.viewer_user_id,
                f.required(json::field(kFields, "viewer_user_id"), json::read_text));
  LM_TRY_ASSIGN(out.viewer_device_id,
                f.required(json::field(kFields, "viewer_device_id"), json::read_text));
  LM_TRY_ASSIGN(out.signaling_session_id,
                f.required(json::field(kFields, "signaling_session_id"), json::read_text));
  LM_TRY_ASSIGN(out.want_window_id,
                f.optional(json::field(kFields, "want_window_id"), json::read_text));
  return out;
}

Result<DraggedFileInfo> read_dragged_file_info(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"file_id", "name", "size", "mime"};
  LM_TRY_ASSIGN(auto f, locate_record(value, "struct DraggedFileInfo", kFields));
  DraggedFileInfo out;
  LM_TRY_ASSIGN(out.file_id, f.required(json::field(kFields, "file_id"), json::read_text));
  LM_TRY_ASSIGN(out.name, f.required(json::field(kFields, "name"), json::read_text));
  LM_TRY_ASSIGN(out.size, f.optional(json::field(kFields, "size"), json::read_u64));
  LM_TRY_ASSIGN(out.mime, f.optional(json::field(kFields, "mime"), json::read_text));
  return out;
}

} // namespace lm::rdp
