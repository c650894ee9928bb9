// The TPM software stack's libraries (ESYS, the TCTI loader, marshalling, return-code texts),
// opened the first time the TPM is wanted rather than when the program starts: linked, they and
// the system API they bring were mapped and relocated before the window opened, and lengthened
// every symbol lookup of the libraries loaded after them.
#pragma once

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include "base/result.h"

namespace lm::platform::tpm {

// The functions this program calls, with the types the headers declare for them.
struct Tss2Library {
  decltype(&::Esys_Initialize) Esys_Initialize = nullptr;
  decltype(&::Esys_Finalize) Esys_Finalize = nullptr;
  decltype(&::Esys_Free) Esys_Free = nullptr;
  decltype(&::Esys_GetCapability) Esys_GetCapability = nullptr;
  decltype(&::Esys_Startup) Esys_Startup = nullptr;
  decltype(&::Esys_CreatePrimary) Esys_CreatePrimary = nullptr;
  decltype(&::Esys_Create) Esys_Create = nullptr;
  decltype(&::Esys_Load) Esys_Load = nullptr;
  decltype(&::Esys_ReadPublic) Esys_ReadPublic = nullptr;
  decltype(&::Esys_Sign) Esys_Sign = nullptr;
  decltype(&::Esys_FlushContext) Esys_FlushContext = nullptr;
  decltype(&::Tss2_TctiLdr_Initialize) Tss2_TctiLdr_Initialize = nullptr;
  decltype(&::Tss2_TctiLdr_Finalize) Tss2_TctiLdr_Finalize = nullptr;
  decltype(&::Tss2_MU_TPM2B_PUBLIC_Marshal) Tss2_MU_TPM2B_PUBLIC_Marshal = nullptr;
  decltype(&::Tss2_MU_TPM2B_PUBLIC_Unmarshal) Tss2_MU_TPM2B_PUBLIC_Unmarshal = nullptr;
  decltype(&::Tss2_MU_TPM2B_PRIVATE_Marshal) Tss2_MU_TPM2B_PRIVATE_Marshal = nullptr;
  decltype(&::Tss2_MU_TPM2B_PRIVATE_Unmarshal) Tss2_MU_TPM2B_PRIVATE_Unmarshal = nullptr;
  decltype(&::Tss2_RC_Decode) Tss2_RC_Decode = nullptr;
};

// The libraries, opened once for the process and kept open; or kUnavailable naming the library
// that could not be opened (or the function it lacks) and the package to install.
[[nodiscard]] Result<const Tss2Library*> tss2_library();

// The libraries once tss2_library() has succeeded (every TPM connection starts with it).
const Tss2Library& tss2();

} // namespace lm::platform::tpm
