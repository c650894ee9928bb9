// One ESYS session with the TPM over the TCTI loader, its transient objects, and the keys this
// program creates and loads under the owner hierarchy's storage primary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include "base/result.h"
#include "platform/linux/tpm_key_file.h"
#include "platform/linux/tss2_library.h"

namespace lm::platform::tpm {

// A TSS return code as the library's text and its hex value.
std::string describe(TSS2_RC rc);

template <class T> struct EsysFree {
  void operator()(T* p) const { tss2().Esys_Free(p); }
};
template <class T> using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// One connection to the TPM: the TCTI and the ESYS context on it, finalised in that order.
class Connection {
public:
  Connection(TSS2_TCTI_CONTEXT* tcti, ESYS_CONTEXT* esys) : tcti_(tcti), esys_(esys) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    tss2().Esys_Finalize(&esys_);
    tss2().Tss2_TctiLdr_Finalize(&tcti_);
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
    if (handle_ != ESYS_TR_NONE) (void)tss2().Esys_FlushContext(esys_, handle_);
  }
  ESYS_TR get() const { return handle_; }
  ESYS_TR* out() { return &handle_; }

private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_;
};

// The kernel's resource-managed TPM device, tried first when no TCTI is named.
inline constexpr const char* kTpmDevice = "/dev/tpmrm0";

// Why the device at `path` could not be used, in words a user can act on: missing, not
// accessible to this user, or the TSS's own `failure`.
std::string describe_tpm_device(const std::string& path, const Error& failure);

// Opens the TPM libraries (tss2_library.h), then loads the TCTI modules the loader can pick (the
// named one and those of its default search) and keeps them loaded for the life of the process.
// Without it every connection maps, relocates and unmaps them again, which costs tens of
// milliseconds where no TPM answers. Nothing about the TPM is kept: each connection still opens the
// device or socket afresh, so a TPM that appears later is found. Modules that are not installed are
// skipped; the loader looks for them on every connection as before.
void keep_tcti_modules_loaded();

// Connects through `tcti`; without one the kernel's resource-managed device, then the TCTI
// loader's default search. A TPM never started is started. The error names the device or TCTI
// tried and, where it can, what to do.
[[nodiscard]] Result<std::unique_ptr<Connection>> connect(const std::optional<std::string>& tcti);

// The template of the signing keys: ECDSA P-256 with SHA-256, fixed to this TPM.
TPM2B_PUBLIC signing_key_template();

// The storage primary, re-derived from the owner seed.
[[nodiscard]] Result<Transient> create_primary(ESYS_CONTEXT* esys);

// The key of `blob` loaded under a fresh primary.
[[nodiscard]] Result<Transient> load(ESYS_CONTEXT* esys, const KeyBlob& blob);

} // namespace lm::platform::tpm
