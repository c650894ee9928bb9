#include "src/fs/fs_args.h"

namespace lm::fs {

using json::RecordFields;

Result<PairingMetadata> read_pairing_metadata(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"root_path", "root_fingerprint", "pairing_id"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct PairingMetadata", kFields));
  PairingMetadata out;
  LM_TRY_ASSIGN(out.root_path, f.required(0, json::read_text));
  LM_TRY_ASSIGN(out.root_fingerprint, f.required(1, json::read_text));
  LM_TRY_ASSIGN(out.pairing_id, f.required(2, json::read_text));
  return out;
}

Result<ReadRange> read_read_range(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"offset", "length"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct ReadRange", kFields));
  ReadRange out;
  LM_TRY_ASSIGN(out.offset, f.defaulted(0, json::read_u64, std::uint64_t{0}));
  LM_TRY_ASSIGN(out.length, f.optional(1, json::read_u64));
  return out;
}

Result<WriteRange> read_write_range(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"offset", "old_length", "new_bytes_b64", "if_match_sha256"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct WriteRange", kFields));
  WriteRange out;
  LM_TRY_ASSIGN(out.offset, f.required(0, json::read_u64));
  LM_TRY_ASSIGN(out.old_length, f.required(1, json::read_u64));
  LM_TRY_ASSIGN(out.new_bytes_b64, f.required(2, json::read_text));
  LM_TRY_ASSIGN(out.if_match_sha256, f.required(3, json::read_text));
  return out;
}

Result<ListOpts> read_list_opts(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"recursive", "glob"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct ListOpts", kFields));
  ListOpts out;
  LM_TRY_ASSIGN(out.recursive, f.defaulted(0, json::read_bool, false));
  LM_TRY_ASSIGN(out.glob, f.optional(1, json::read_text));
  return out;
}

}  // namespace lm::fs
