#include "src/fs/fs_args.h"

namespace lm::fs {

using json::RecordFields;

Result<PairingMetadata> read_pairing_metadata(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"root_path", "root_fingerprint", "pairing_id"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct PairingMetadata", kFields));
  PairingMetadata out;
  LM_TRY_ASSIGN(out.root_path, f.required(json::field(kFields, "root_path"), json::read_text));
  LM_TRY_ASSIGN(out.root_fingerprint,
                f.required(json::field(kFields, "root_fingerprint"), json::read_text));
  LM_TRY_ASSIGN(out.pairing_id, f.required(json::field(kFields, "pairing_id"), json::read_text));
  return out;
}

Result<ReadRange> read_read_range(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"offset", "length"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct ReadRange", kFields));
  ReadRange out;
  LM_TRY_ASSIGN(out.offset,
                f.defaulted(json::field(kFields, "offset"), json::read_u64, std::uint64_t{0}));
  LM_TRY_ASSIGN(out.length, f.optional(json::field(kFields, "length"), json::read_u64));
  return out;
}

Result<WriteRange> read_write_range(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"offset", "old_length", "new_bytes_b64",
                                                 "if_match_sha256"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct WriteRange", kFields));
  WriteRange out;
  LM_TRY_ASSIGN(out.offset, f.required(json::field(kFields, "offset"), json::read_u64));
  LM_TRY_ASSIGN(out.old_length, f.required(json::field(kFields, "old_length"), json::read_u64));
  LM_TRY_ASSIGN(out.new_bytes_b64,
                f.required(json::field(kFields, "new_bytes_b64"), json::read_text));
  LM_TRY_ASSIGN(out.if_match_sha256,
                f.required(json::field(kFields, "if_match_sha256"), json::read_text));
  return out;
}

Result<ListOpts> read_list_opts(const json::Value& value) {
  static constexpr std::string_view kFields[] = {"recursive", "glob"};
  LM_TRY_ASSIGN(auto f, RecordFields::locate(value, "struct ListOpts", kFields));
  ListOpts out;
  LM_TRY_ASSIGN(out.recursive,
                f.defaulted(json::field(kFields, "recursive"), json::read_bool, false));
  LM_TRY_ASSIGN(out.glob, f.optional(json::field(kFields, "glob"), json::read_text));
  return out;
}

} // namespace lm::fs
