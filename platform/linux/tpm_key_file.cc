#include "platform/linux/tpm_key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <tss2/tss2_mu.h>

#include "base/file_io.h"
#include "platform/linux/tpm_session.h"

namespace lm::platform::tpm {
namespace {

// "LMTPMKEY", a format version, then TPM2B_PUBLIC and TPM2B_PRIVATE in TPM wire form.
constexpr std::array<std::uint8_t, 9> kBlobMagic = {'L', 'M', 'T', 'P', 'M', 'K', 'E', 'Y', 1};
constexpr std::size_t kMaxBlobBytes = 4096;
constexpr std::size_t kMaxNameChars = 64;

std::string errno_text(int err) {
  return std::strerror(err);
}

} // namespace

std::vector<std::uint8_t> marshal(const KeyBlob& blob) {
  std::vector<std::uint8_t> out(kMaxBlobBytes);
  std::memcpy(out.data(), kBlobMagic.data(), kBlobMagic.size());
  std::size_t offset = kBlobMagic.size();
  // Both structures are bounded well below the buffer; a failure here is a bug.
  TSS2_RC rc = tss2().Tss2_MU_TPM2B_PUBLIC_Marshal(&blob.pub, out.data(), out.size(), &offset);
  if (rc == TSS2_RC_SUCCESS)
    rc = tss2().Tss2_MU_TPM2B_PRIVATE_Marshal(&blob.priv, out.data(), out.size(), &offset);
  if (rc != TSS2_RC_SUCCESS) return {};
  out.resize(offset);
  return out;
}

Result<KeyBlob> unmarshal(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() < kBlobMagic.size() ||
      std::memcmp(bytes.data(), kBlobMagic.data(), kBlobMagic.size()) != 0) {
    return fail(ErrorCode::kProtocol, "not a key file of this program");
  }
  KeyBlob blob;
  std::size_t offset = kBlobMagic.size();
  TSS2_RC rc =
      tss2().Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &blob.pub);
  if (rc == TSS2_RC_SUCCESS)
    rc = tss2().Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &blob.priv);
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kProtocol, "damaged key file: ", describe(rc));
  if (offset != bytes.size()) return fail(ErrorCode::kProtocol, "damaged key file: trailing bytes");
  if (blob.pub.publicArea.type != TPM2_ALG_ECC ||
      blob.pub.publicArea.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256) {
    return fail(ErrorCode::kProtocol, "key file holds no P-256 key");
  }
  return blob;
}

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameChars) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<std::filesystem::path> key_folder(MachineInfo& machine) {
  LM_TRY_ASSIGN(std::filesystem::path home, machine.data_home());
  std::filesystem::path folder = home / "Loamstead";
  // A failure names the first folder that could not be made.
  LM_TRY(files::make_private_dirs(folder));
  return folder;
}

// The file's bytes, or nullopt when there is no file.
Result<std::optional<std::vector<std::uint8_t>>> read_blob(const std::filesystem::path& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>{};
    return fail(ErrorCode::kIo, path.string(), ": ", errno_text(errno));
  }
  std::vector<std::uint8_t> bytes(kMaxBlobBytes + 1);
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return fail(ErrorCode::kIo, path.string(), ": ", errno_text(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  close(fd);
  if (used > kMaxBlobBytes)
    return fail(ErrorCode::kProtocol, path.string(), ": key file too large");
  bytes.resize(used);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// Atomic and durable, and never over an existing file: a key file, once written, is the device's
// registered factor and is not replaced.
Result<WriteOutcome> write_blob_new(const std::filesystem::path& path,
                                    const std::vector<std::uint8_t>& bytes) {
  auto created = files::create_file_once(path, bytes);
  if (!created) return fail(created.error()); // names the file or its folder
  return *created ? WriteOutcome::kWritten : WriteOutcome::kAlreadyExists;
}

} // namespace lm::platform::tpm
