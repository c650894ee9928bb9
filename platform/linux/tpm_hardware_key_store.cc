#include "platform/linux/tpm_hardware_key_store.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>

#include "platform/linux/tpm_key_file.h"
#include "platform/linux/tpm_session.h"

namespace lm::platform {
namespace {

using namespace tpm;

class TpmKey final : public HardwareKey {
public:
  TpmKey(std::unique_ptr<Connection> connection, Transient key)
      : connection_(std::move(connection)), key_(std::move(key)) {}

  [[nodiscard]] Result<HardwarePublicKey> public_key() override {
    TPM2B_PUBLIC* raw_public = nullptr;
    TPM2B_NAME* name = nullptr;
    TPM2B_NAME* qualified = nullptr;
    TSS2_RC rc = tss2().Esys_ReadPublic(connection_->esys(), key_.get(), ESYS_TR_NONE, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &raw_public, &name, &qualified);
    EsysPtr<TPM2B_PUBLIC> pub(raw_public);
    tss2().Esys_Free(name);
    tss2().Esys_Free(qualified);
    if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, "export key: ", describe(rc));
    const TPMS_ECC_POINT& point = pub->publicArea.unique.ecc;
    HardwarePublicKey out;
    out.x.assign(point.x.buffer, point.x.buffer + point.x.size);
    out.y.assign(point.y.buffer, point.y.buffer + point.y.size);
    return out;
  }

  [[nodiscard]] Result<HardwareSignature>
  sign_p256(std::span<const std::uint8_t, 32> digest) override {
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
    TSS2_RC rc = tss2().Esys_Sign(connection_->esys(), key_.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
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

[[nodiscard]] Result<std::unique_ptr<HardwareKey>>
open_existing(std::unique_ptr<Connection> connection, const std::filesystem::path& path,
              const std::vector<std::uint8_t>& bytes) {
  auto blob = unmarshal(bytes);
  if (!blob) return fail(with_context(std::move(blob).error(), "open TPM key: " + path.string()));
  auto key = load(connection->esys(), *blob);
  if (!key) return fail(with_context(std::move(key).error(), "open TPM key"));
  return std::make_unique<TpmKey>(std::move(connection), std::move(*key));
}

[[nodiscard]] Result<std::unique_ptr<HardwareKey>>
create_new(std::unique_ptr<Connection> connection, const std::filesystem::path& path) {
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
    TSS2_RC rc = tss2().Esys_Create(
        esys, primary->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public,
        &outside, &pcrs, &out_private, &out_public, &creation_data, &creation_hash, &ticket);
    EsysPtr<TPM2B_PRIVATE> priv(out_private);
    EsysPtr<TPM2B_PUBLIC> pub(out_public);
    tss2().Esys_Free(creation_data);
    tss2().Esys_Free(creation_hash);
    tss2().Esys_Free(ticket);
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

} // namespace

TpmHardwareKeyStore::TpmHardwareKeyStore(MachineInfo& machine, std::optional<std::string> tcti)
    : machine_(machine), tcti_(std::move(tcti)) {
  setenv("TSS2_LOG", "all+none", 0);
  module_loader_ = std::thread(tpm::keep_tcti_modules_loaded);
}

TpmHardwareKeyStore::~TpmHardwareKeyStore() {
  if (module_loader_.joinable()) module_loader_.join();
}

bool TpmHardwareKeyStore::available() {
  return connect(tcti_).has_value();
}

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

} // namespace lm::platform
