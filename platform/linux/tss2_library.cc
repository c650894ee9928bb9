#include "platform/linux/tss2_library.h"

#include <cstdlib>
#include <string>

#include "base/shared_library.h"

namespace lm::platform::tpm {
namespace {

struct Opened {
  Tss2Library lib;
  std::string error; // empty when every library and function was found
};

// One library of the stack, by soname, and the Debian package that ships it.
void* open_one(const char* soname, const char* package, std::string& error) {
  if (!error.empty()) return nullptr;
  auto handle = open_shared_library(soname);
  if (handle) return *handle;
  error =
      "the TPM library cannot be loaded (" + handle.error() + "); install the package " + package;
  return nullptr;
}

template <typename Function>
void bind(void* handle, const char* soname, const char* name, Function& slot, std::string& error) {
  if (handle == nullptr || !error.empty()) return;
  if (!bind_function(handle, name, slot))
    error = std::string("the TPM library ") + soname + " has no " + name;
}

Opened open_all() {
  Opened o;
  std::string& e = o.error;
  Tss2Library& l = o.lib;
  constexpr const char* kEsys = "libtss2-esys.so.0";
  constexpr const char* kTctiLdr = "libtss2-tctildr.so.0";
  constexpr const char* kMu = "libtss2-mu.so.0";
  constexpr const char* kRc = "libtss2-rc.so.0";
  void* esys = open_one(kEsys, "libtss2-esys-3.0.2-0", e);
  void* tctildr = open_one(kTctiLdr, "libtss2-tctildr0", e);
  void* mu = open_one(kMu, "libtss2-mu0", e);
  void* rc = open_one(kRc, "libtss2-rc0", e);
  bind(esys, kEsys, "Esys_Initialize", l.Esys_Initialize, e);
  bind(esys, kEsys, "Esys_Finalize", l.Esys_Finalize, e);
  bind(esys, kEsys, "Esys_Free", l.Esys_Free, e);
  bind(esys, kEsys, "Esys_GetCapability", l.Esys_GetCapability, e);
  bind(esys, kEsys, "Esys_Startup", l.Esys_Startup, e);
  bind(esys, kEsys, "Esys_CreatePrimary", l.Esys_CreatePrimary, e);
  bind(esys, kEsys, "Esys_Create", l.Esys_Create, e);
  bind(esys, kEsys, "Esys_Load", l.Esys_Load, e);
  bind(esys, kEsys, "Esys_ReadPublic", l.Esys_ReadPublic, e);
  bind(esys, kEsys, "Esys_Sign", l.Esys_Sign, e);
  bind(esys, kEsys, "Esys_FlushContext", l.Esys_FlushContext, e);
  bind(tctildr, kTctiLdr, "Tss2_TctiLdr_Initialize", l.Tss2_TctiLdr_Initialize, e);
  bind(tctildr, kTctiLdr, "Tss2_TctiLdr_Finalize", l.Tss2_TctiLdr_Finalize, e);
  bind(mu, kMu, "Tss2_MU_TPM2B_PUBLIC_Marshal", l.Tss2_MU_TPM2B_PUBLIC_Marshal, e);
  bind(mu, kMu, "Tss2_MU_TPM2B_PUBLIC_Unmarshal", l.Tss2_MU_TPM2B_PUBLIC_Unmarshal, e);
  bind(mu, kMu, "Tss2_MU_TPM2B_PRIVATE_Marshal", l.Tss2_MU_TPM2B_PRIVATE_Marshal, e);
  bind(mu, kMu, "Tss2_MU_TPM2B_PRIVATE_Unmarshal", l.Tss2_MU_TPM2B_PRIVATE_Unmarshal, e);
  bind(rc, kRc, "Tss2_RC_Decode", l.Tss2_RC_Decode, e);
  return o;
}

const Opened& opened() {
  static const Opened o = open_all();
  return o;
}

} // namespace

Result<const Tss2Library*> tss2_library() {
  const Opened& o = opened();
  if (!o.error.empty()) return fail(ErrorCode::kUnavailable, o.error);
  return &o.lib;
}

const Tss2Library& tss2() {
  const Opened& o = opened();
  // Reached only through a connection, which tss2_library() let through.
  if (!o.error.empty()) std::abort();
  return o.lib;
}

} // namespace lm::platform::tpm
