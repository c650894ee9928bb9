#include "platform/linux/tpm_session.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

namespace lm::platform::tpm {

std::string describe(TSS2_RC rc) {
  char code[16];
  (void)std::snprintf(code, sizeof code, "0x%08x", rc);
  return std::string(tss2().Tss2_RC_Decode(rc)) + " (" + code + ")";
}

[[nodiscard]] Result<std::unique_ptr<Connection>> connect_with(const char* conf) {
  TSS2_TCTI_CONTEXT* tcti = nullptr;
  TSS2_RC rc = tss2().Tss2_TctiLdr_Initialize(conf, &tcti);
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, describe(rc));
  ESYS_CONTEXT* esys = nullptr;
  rc = tss2().Esys_Initialize(&esys, tcti, nullptr);
  if (rc != TSS2_RC_SUCCESS) {
    tss2().Tss2_TctiLdr_Finalize(&tcti);
    return fail(ErrorCode::kUnavailable, describe(rc));
  }
  auto connection = std::make_unique<Connection>(tcti, esys);
  // A TPM that answers a property query is usable; one never started answers TPM2_RC_INITIALIZE.
  TPMI_YES_NO more = TPM2_NO;
  TPMS_CAPABILITY_DATA* raw_caps = nullptr;
  rc =
      tss2().Esys_GetCapability(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                TPM2_CAP_TPM_PROPERTIES, TPM2_PT_MANUFACTURER, 1, &more, &raw_caps);
  EsysPtr<TPMS_CAPABILITY_DATA> caps(raw_caps);
  if (rc == TPM2_RC_INITIALIZE) {
    rc = tss2().Esys_Startup(esys, TPM2_SU_CLEAR);
  }
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, describe(rc));
  return connection;
}

std::string describe_tpm_device(const std::string& path, const Error& failure) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return path + " does not exist (no TPM 2.0 in this machine, or its driver is not loaded)";
    return path + ": " + std::strerror(errno);
  }
  if (::access(path.c_str(), R_OK | W_OK) != 0) {
    return "no read and write access to " + path +
           " (add this user to the group that owns it, tss on Debian, and log in again)";
  }
  return path + ": " + failure.message;
}

void keep_tcti_modules_loaded() {
  // A thread of its own runs this: nothing may leave it (out of memory, the stack is left to be
  // opened by the first connection, which answers the failure).
  try {
    if (!tss2_library()) return; // without the stack there is no loader to keep modules for
  } catch (...) {
    return;
  }
  // The loader's default search, in its order, and the modules a named TCTI resolves to.
  for (const char* module :
       {"libtss2-tcti-default.so", "libtss2-tcti-tabrmd.so.0", "libtss2-tcti-device.so.0",
        "libtss2-tcti-swtpm.so.0", "libtss2-tcti-mssim.so.0"}) {
    // Never closed: the loader's own dlclose then leaves the module mapped.
    (void)::dlopen(module, RTLD_NOW | RTLD_LOCAL);
  }
}

Result<std::unique_ptr<Connection>> connect(const std::optional<std::string>& tcti) {
  if (auto lib = tss2_library(); !lib)
    return fail(with_context(std::move(lib).error(), "open TPM provider"));
  if (tcti) {
    auto connection = connect_with(tcti->c_str());
    if (!connection)
      return fail(with_context(std::move(connection).error(), "open TPM provider: TCTI " + *tcti));
    return connection;
  }
  auto connection = connect_with((std::string("device:") + kTpmDevice).c_str());
  if (connection) return connection;
  const std::string device_problem = describe_tpm_device(kTpmDevice, connection.error());
  connection = connect_with(nullptr);
  if (connection) return connection;
  return fail(ErrorCode::kUnavailable, "open TPM provider: ", device_problem,
              "; the TCTI loader found no other TPM either (", connection.error().message, ")");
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
  TSS2_RC rc = tss2().Esys_CreatePrimary(
      esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &in_public,
      &outside, &pcrs, primary.out(), &out_public, &creation_data, &creation_hash, &ticket);
  tss2().Esys_Free(out_public);
  tss2().Esys_Free(creation_data);
  tss2().Esys_Free(creation_hash);
  tss2().Esys_Free(ticket);
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, "create primary: ", describe(rc));
  return primary;
}

Result<Transient> load(ESYS_CONTEXT* esys, const KeyBlob& blob) {
  LM_TRY_ASSIGN(Transient primary, create_primary(esys));
  Transient key(esys);
  TSS2_RC rc = tss2().Esys_Load(esys, primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                &blob.priv, &blob.pub, key.out());
  if (rc != TSS2_RC_SUCCESS) return fail(ErrorCode::kUnavailable, "load: ", describe(rc));
  return key; // the primary is flushed here; the loaded key does not need it to sign
}

} // namespace lm::platform::tpm
