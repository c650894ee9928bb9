// The key file of a TPM key: "<data folder>/Loamstead/<name>.tpmkey", 0600, holding the public and
// the TPM-wrapped private part in TPM wire form behind a magic and a format version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <tss2/tss2_tpm2_types.h>

#include "base/result.h"
#include "platform/machine_info.h"

namespace lm::platform::tpm {

struct KeyBlob {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

// The file's bytes for `blob` (empty only on a marshalling bug).
std::vector<std::uint8_t> marshal(const KeyBlob& blob);
// Refuses a file of another program, a damaged one and one holding no P-256 key (kProtocol).
[[nodiscard]] Result<KeyBlob> unmarshal(const std::vector<std::uint8_t>& bytes);

// 1 to 64 characters of [A-Za-z0-9_-].
bool valid_name(std::string_view name);

// "<data folder>/Loamstead", created 0700 when missing.
[[nodiscard]] Result<std::filesystem::path> key_folder(MachineInfo& machine);

// The file's bytes, or nullopt when there is no file.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>>
read_blob(const std::filesystem::path& path);

enum class WriteOutcome { kWritten, kAlreadyExists };

// Atomic and durable, and never over an existing file: a key file, once written, is the device's
// registered factor and is not replaced.
[[nodiscard]] Result<WriteOutcome> write_blob_new(const std::filesystem::path& path,
                                                  const std::vector<std::uint8_t>& bytes);

} // namespace lm::platform::tpm
