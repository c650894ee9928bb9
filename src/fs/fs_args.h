// The record arguments of the paired-folder commands, read from an object or an array. A field
// with a default keeps the initial value below when it is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json.h"
#include "base/result.h"

namespace lm::fs {

struct PairingMetadata {
  std::string root_path;
  std::string root_fingerprint;
  std::string pairing_id;
};

struct ReadRange {
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length; // absent: to the end of the file
};

struct WriteRange {
  std::uint64_t offset = 0;
  std::uint64_t old_length = 0;
  std::string new_bytes_b64;
  std::string if_match_sha256;
};

struct ListOpts {
  bool recursive = false;
  std::optional<std::string> glob;
};

[[nodiscard]] Result<PairingMetadata> read_pairing_metadata(const json::Value& value);
[[nodiscard]] Result<ReadRange> read_read_range(const json::Value& value);
[[nodiscard]] Result<WriteRange> read_write_range(const json::Value& value);
[[nodiscard]] Result<ListOpts> read_list_opts(const json::Value& value);

} // namespace lm::fs
