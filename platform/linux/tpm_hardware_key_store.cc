#include "platform/linux/tpm_hardware_key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/file_io.h"

namespace lm::platform {
namespace {

// "LMTPMKEY", a format version, then TPM2B_PUBLIC and TPM2B_PRIVATE in TPM wire form.
constexpr std::array<std::uint8_t, 9> kBlobMagic = {'L', 'M', 'T', 'P', 'M', 'K', 'E', 'Y', 1};
constexpr std::size_t kMaxBlobBytes = 4096;
constexpr std::size_t kMaxNameChars = 64;

std::string describe(TSS2_RC rc) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08x", rc);
  return std::string(Tss2_RC_Decode(rc)) + " (" + code + ")";
}

std::string errno_text(int err) { return std::strerror(err); }

template <class T>
struct EsysFree {
  void operator()(T* p) const { Esys_Free(p); }
};
template <class T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// One connection to the TPM: the TCTI and the ESYS context on it, finalised in that order.
class Connection {
 public:
  Connection(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : tcti_(tcti), esys_(esys) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    Esys_Finalize(&esys_);
    Tss2_TctiLdr_Finalize(&tcti_);
  }
  ESYS_CONTEXT* esys() const { return esys_; }

 private:
  TSS2_TCTI_CONTEXT* tcti_;
  ESYS_CONTEXT* esys_;
};

// A transient object, flushed when it goes (a failed flush is ignored: nothing better to do).
class Transient {
 public:
  explicit Transient(ESYS_CONTEXT* esys, ESYS_TR handle = ESYS_TR_NONE)
      : esys_(esys), handle_(handle) {}
  Transient(Transient&& other) noexcept
      : esys_(other.esys_), handle_(std::exchange(other.handle_, ESYS_TR_NONE)) {}
  Transient& operator=(Transient&&) = delete;
  ~Transient() {
    if (handle_ != ESYS_TR_NONE) (void)Esys_FlushContext(esys_, handle_);
  }
  ESYS_TR get() const { return handle_; }
  ESYS_TR* out() { return &handle_; }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_;
};

Result<std::unique_ptr<Connection>> connect_with(const char* conf) {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  TSS2_RC rc = Tss2_TctiLdr_Initialize(conf, &tcti);
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, describe(rc));
  ESYS_CONTEXT* esys = nullptr;
  rc = Esys_Initialize(&esys, tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    Tss2_TctiLdr_Finalize(&tcti);
    return fail(ErrorCode::kUnavailable, describe(rc));
  }
  auto connection = std::make_unique<Connection>(tcti, esys);
  // A TPM that answers a property query is usable; one never started answers TPM2_RC_INITIALIZE.
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw_caps = nullptr;
  rc = Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                          TPM2_PT_MANUFACTURER, 1, &more, &raw_caps);
  EsysPtr<TPMS_CAPABILITY_DATA> caps(raw_caps);
  if (rc == TPM2_RC_INITIALIZE) {
    rc = Esys_Startup(esys, TPM2_SU_CLEAR);
  }
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, describe(rc));
  return connection;
}

Result<std::unique_ptr<Connection>> connect(const std::optional<std::string>& tcti) {
  Result<std::unique_ptr<Connection>> connection =
      tcti ? connect_with(tcti->c_str()) : connect_with("device:/dev/tpmrm0");
  if (!connection && !tcti) connection = connect_with(nullptr);
  if (!connection) return fail(with_context(std::move(connection).error(), "open TPM provider"));
  return connection;
}

// The storage primary: the TCG's ECC P-256 storage template. The owner seed and this template
// determine it, so every process derives the same key.
TPM2B_PUBLIC primary_template() {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                       TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN |
                       TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  p.parameters.eccDetail.symmetric.keyBits.aes = 128;
  p.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  p.unique.ecc.x.size = 32;
  p.unique.ecc.y.size = 32;
  return t;
}

// The device key: an unrestricted ECDSA/SHA-256 P-256 signing key whose private part never
// leaves the TPM unwrapped.
TPM2B_PUBLIC signing_key_template() {
  TPM2B_PUBLIC t{};
  TPMT_PUBLIC& p = t.publicArea;
  p.type = TPM2_ALG_ECC;
  p.nameAlg = TPM2_ALG_SHA256;
  p.objectAttributes = TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                       TPMA_OBJECT_NODA;
  p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
  p.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
  p.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return t;
}

Result<Transient> create_primary(ESYS_CONTEXT* esys) {
  TPM2B_SENSITIVE_CREATE sensitive{};
  TPM2B_PUBLIC in_public = primary_template();
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION pcrs{};
  Transient primary(esys);
  TPM2B_PUBLIC* out_public = nullptr;
  TPM2B_CREATION_DATA* creation_data = nullptr;
  TPM2B_DIGEST* creation_hash = nullptr;
  TPMT_TK_CREATION* ticket = nullptr;
  TSS2_RC rc = Esys_CreatePrimary(
      esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public,
      &outside, &pcrs, primary.out(), &out_public, &creation_data, &creation_hash, &ticket);
  Esys_Free(out_public);
  Esys_Free(creation_data);
  Esys_Free(creation_hash);
  Esys_Free(ticket);
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, "create primary: ", describe(rc));
  return primary;
}

struct KeyBlob {
  TPM2B_PUBLIC pub{};
  TPM2B_PRIVATE priv{};
};

std::vector<std::uint8_t> marshal(const KeyBlob& blob) {
  std::vector<std::uint8_t> out(kMaxBlobBytes);
  std::memcpy(out.data(), kBlobMagic.data(), kBlobMagic.size());
  std::size_t offset = kBlobMagic.size();
  // Both structures are bounded well below the buffer; a failure here is a bug.
  TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Marshal(&blob.pub, out.data(), out.size(), &offset);
  if (rc == TSS2_RC_SUCCESS)
    rc = Tss2_MU_TPM2B_PRIVATE_Marshal(&blob.priv, out.data(), out.size(), &offset);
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
  TSS2_RC rc = Tss2_MU_TPM2B_PUBLIC_Unmarshal(bytes.data(), bytes.size(), &offset, &blob.pub);
  if (rc == TSS2_RC_SUCCESS)
    rc = Tss2_MU_TPM2B_PRIVATE_Unmarshal(bytes.data(), bytes.size(), &offset, &blob.priv);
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
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Result<std::filesystem::path> key_folder(MachineInfo& machine) {
  LM_TRY_ASSIGN(std::filesystem::path home, machine.data_home());
  std::filesystem::path folder = home / "Loamstead";
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(ErrorCode::kIo, folder.string(), ": ", errno_text(errno));
  }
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

enum class WriteOutcome { kWritten, kAlreadyExists };

// Atomic and durable, and never over an existing file: a key file, once written, is the device's
// registered factor and is not replaced.
Result<WriteOutcome> write_blob_new(const std::filesystem::path& path,
                                    const std::vector<std::uint8_t>& bytes) {
  auto created = files::create_file_once(path, bytes);
  if (!created) return fail(ErrorCode::kIo, path.string(), ": ", created.error().message);
  return *created ? WriteOutcome::kWritten : WriteOutcome::kAlreadyExists;
}

class TpmKey final : public HardwareKey {
 public:
  TpmKey(std::unique_ptr<Connection> connection, Transient key)
      : connection_(std::move(connection)), key_(std::move(key)) {}

  Result<HardwarePublicKey> public_key() override {
    TPM2B_PUBLIC* raw_public = nullptr;
    TPM2B_NAME* name = nullptr;
    TPM2B_NAME* qualified = nullptr;
    TSS2_RC rc = Esys_ReadPublic(connection_->esys(), key_.get(), ESYS_TR_NONE, ESYS_TR_NONE,
                                 ESYS_TR_NONE, &raw_public, &name, &qualified);
    EsysPtr<TPM2B_PUBLIC> pub(raw_public);
    Esys_Free(name);
    Esys_Free(qualified);
    if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, "export key: ", describe(rc));
    const TPMS_ECC_POINT& point = pub->publicArea.unique.ecc;
    HardwarePublicKey out;
    out.x.assign(point.x.buffer, point.x.buffer + point.x.size);
    out.y.assign(point.y.buffer, point.y.buffer + point.y.size);
    return out;
  }

  Result<HardwareSignature> sign_p256(std::span<const std::uint8_t, 32> digest) override {
    TPM2B_DIGEST in{};
    in.size = static_cast<UINT16>(digest.size());
    std::memcpy(in.buffer, digest.data(), digest.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    // The key is unrestricted, so the TPM needs no proof that it computed the digest itself.
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    TPMT_SIGNATURE* raw_sig = nullptr;
    TSS2_RC rc = Esys_Sign(connection_->esys(), key_.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                           ESYS_TR_NONE, &in, &scheme, &validation, &raw_sig);
    EsysPtr<TPMT_SIGNATURE> sig(raw_sig);
    if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, "sign: ", describe(rc));
    if (sig->sigAlg != TPM2_ALG_ECDSA)
      return fail(ErrorCode::kProtocol, "sign: the TPM answered no ECDSA signature");
    const TPMS_SIGNATURE_ECC& ecdsa = sig->signature.ecdsa;
    HardwareSignature out;
    out.r.assign(ecdsa.signatureR.buffer, ecdsa.signatureR.buffer + ecdsa.signatureR.size);
    out.s.assign(ecdsa.signatureS.buffer, ecdsa.signatureS.buffer + ecdsa.signatureS.size);
    return out;
  }

 private:
  // Declared in this order so the key is flushed before its connection closes.
  std::unique_ptr<Connection> connection_;
  Transient key_;
};

Result<Transient> load(ESYS_CONTEXT* esys, const KeyBlob& blob) {
  LM_TRY_ASSIGN(Transient primary, create_primary(esys));
  Transient key(esys);
  TSS2_RC rc = Esys_Load(esys, primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                         &blob.priv, &blob.pub, key.out());
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, "load: ", describe(rc));
  return key;  // the primary is flushed here; the loaded key does not need it to sign
}

Result<std::unique_ptr<HardwareKey>> open_existing(std::unique_ptr<Connection> connection,
                                                   const std::filesystem::path& path,
                                                   const std::vector<std::uint8_t>& bytes) {
  auto blob = unmarshal(bytes);
  if (!blob) return fail(with_context(std::move(blob).error(), "open TPM key: " + path.string()));
  auto key = load(connection->esys(), *blob);
  if (!key) return fail(with_context(std::move(key).error(), "open TPM key"));
  return std::make_unique<TpmKey>(std::move(connection), std::move(*key));
}

Result<std::unique_ptr<HardwareKey>> create_new(std::unique_ptr<Connection> connection,
                                                const std::filesystem::path& path) {
  ESYS_CONTEXT* esys = connection->esys();
  KeyBlob blob;
  {
    auto primary = create_primary(esys);
    if (!primary) return fail(with_context(std::move(primary).error(), "create TPM key"));
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC in_public = signing_key_template();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    TPM2B_CREATION_DATA* creation_data = nullptr;
    TPM2B_DIGEST* creation_hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    TSS2_RC rc = Esys_Create(esys, primary->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                             &sensitive, &in_public, &outside, &pcrs, &out_private, &out_public,
                             &creation_data, &creation_hash, &ticket);
    EsysPtr<TPM2B_PRIVATE> priv(out_private);
    EsysPtr<TPM2B_PUBLIC> pub(out_public);
    Esys_Free(creation_data);
    Esys_Free(creation_hash);
    Esys_Free(ticket);
    if (rc != TSS2_RC_SUCCESS)
      return fail(ErrorCode::kUnavailable, "create TPM key: ", describe(rc));
    blob.priv = *priv;
    blob.pub = *pub;
  }
  auto key = load(esys, blob);
  if (!key) return fail(with_context(std::move(key).error(), "finalize TPM key"));
  std::vector<std::uint8_t> bytes = marshal(blob);
  if (bytes.empty()) return fail(ErrorCode::kInternal, "finalize TPM key: cannot encode the key");
  auto written = write_blob_new(path, bytes);
  if (!written) return fail(with_context(std::move(written).error(), "finalize TPM key"));
  if (*written == WriteOutcome::kAlreadyExists) {
    // Another process saved its key first; that one is the device's key, ours is dropped (and
    // flushed before the other is loaded).
    { Transient dropped = std::move(*key); }
    auto theirs = read_blob(path);
    if (!theirs || !*theirs)
      return fail(ErrorCode::kConflict, "finalize TPM key: ", path.string(),
                  " changed while creating it");
    return open_existing(std::move(connection), path, **theirs);
  }
  return std::make_unique<TpmKey>(std::move(connection), std::move(*key));
}

}  // namespace

TpmHardwareKeyStore::TpmHardwareKeyStore(MachineInfo& machine, std::optional<std::string> tcti)
    : machine_(machine), tcti_(std::move(tcti)) {
  setenv("TSS2_LOG", "all+none", 0);
}

bool TpmHardwareKeyStore::available() { return connect(tcti_).has_value(); }

Result<std::unique_ptr<HardwareKey>> TpmHardwareKeyStore::open_or_create(std::string_view name) {
  if (!valid_name(name)) return fail(ErrorCode::kInvalidArgument, "open TPM key: invalid key name");
  LM_TRY_ASSIGN(std::unique_ptr<Connection> connection, connect(tcti_));
  auto folder = key_folder(machine_);
  if (!folder) return fail(with_context(std::move(folder).error(), "open TPM key"));
  std::filesystem::path path = *folder / (std::string(name) + ".tpmkey");
  auto existing = read_blob(path);
  if (!existing) return fail(with_context(std::move(existing).error(), "open TPM key"));
  // Only a missing file leads to a new key. A file that fails to load is reported and left as it
  // is: replacing it would silently change the key the back end has registered.
  if (*existing) return open_existing(std::move(connection), path, **existing);
  return create_new(std::move(connection), path);
}

}  // namespace lm::platform
