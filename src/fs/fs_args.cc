#include "src/fs/fs_args.h"

#include "base/json/record_table.h"

namespace lm::fs {
namespace {

constexpr json::RecordTable kPairingMetadata{
    "struct PairingMetadata",
    json::required("root_path", &PairingMetadata::root_path, json::read_text),
    json::required("root_fingerprint", &PairingMetadata::root_fingerprint, json::read_text),
    json::required("pairing_id", &PairingMetadata::pairing_id, json::read_text),
};

constexpr json::RecordTable kReadRange{
    "struct ReadRange",
    json::defaulted("offset", &ReadRange::offset, json::read_u64),
    json::optional("length", &ReadRange::length, json::read_u64),
};

constexpr json::RecordTable kWriteRange{
    "struct WriteRange",
    json::required("offset", &WriteRange::offset, json::read_u64),
    json::required("old_length", &WriteRange::old_length, json::read_u64),
    json::required("new_bytes_b64", &WriteRange::new_bytes_b64, json::read_text),
    json::required("if_match_sha256", &WriteRange::if_match_sha256, json::read_text),
};

constexpr json::RecordTable kListOpts{
    "struct ListOpts",
    json::defaulted("recursive", &ListOpts::recursive, json::read_bool),
    json::optional("glob", &ListOpts::glob, json::read_text),
};

} // namespace

Result<PairingMetadata> read_pairing_metadata(const json::Value& value) {
  return kPairingMetadata.read(value);
}

Result<ReadRange> read_read_range(const json::Value& value) {
  return kReadRange.read(value);
}

Result<WriteRange> read_write_range(const json::Value& value) {
  return kWriteRange.read(value);
}

Result<ListOpts> read_list_opts(const json::Value& value) {
  return kListOpts.read(value);
}

} // namespace lm::fs
