// Arms of the device-factor commands.
#include "base/json/json.h"
#include "src/commands/answer.h"
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"
#include "src/device_factor/device_factor.h"

namespace lm::app {

void arm_device_factor_sign(Invocation& call, AppHandle& app) {
  ArgReader args(call.command, call.args);
  auto nonce = args.text("nonceB64url");
  if (!nonce) {
    call.reply.reject_text(nonce.error().message);
    return;
  }
  auto signature = device_factor::sign_nonce(device_factor::services_of(app.platform), *nonce);
  if (!signature) {
    call.reply.reject_text(signature.error().message);
    return;
  }
  call.reply.resolve(json::quote(*signature));
}

void arm_device_factor_public_key(Invocation& call, AppHandle& app) {
  answer(call.reply, device_factor::public_key_record(device_factor::services_of(app.platform)));
}

} // namespace lm::app
