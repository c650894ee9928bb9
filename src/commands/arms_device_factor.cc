// Arms of the device-factor commands: device_factor_sign reads its nonce through its reader (a
// missing or mistyped key is the shell's plain-text error) and answers the signature as a JSON
// string; both answer a failure as plain text.
#include "base/json/json.h"
#include "src/commands/answer.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/device_factor/device_factor.h"

namespace lm::app {
namespace {

struct DeviceFactorSignArgs {
  std::string nonce_b64url;
};

[[nodiscard]] Result<DeviceFactorSignArgs> read_device_factor_sign(const ArgReader& args,
                                                                   const AppHandle& /*unused*/) {
  DeviceFactorSignArgs out;
  LM_TRY_ASSIGN(out.nonce_b64url, args.text("nonceB64url"));
  return out;
}

} // namespace

void arm_device_factor_sign(Invocation& call, AppHandle& app) {
  with_args(call, app, read_device_factor_sign, [&](auto& a) {
    auto signature =
        device_factor::sign_nonce(device_factor::services_of(app.platform), a.nonce_b64url);
    answer(call.reply, signature.map([](const std::string& s) { return json::quote(s); }));
  });
}

void arm_device_factor_public_key(Invocation& call, AppHandle& app) {
  answer(call.reply, device_factor::public_key_record(device_factor::services_of(app.platform)));
}

} // namespace lm::app
