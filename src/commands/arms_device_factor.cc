// Arms of the device-factor commands.
#include "src/commands/arguments.h"
#include "src/commands/arms.h"
#include "src/commands/error_objects.h"

namespace lm::app {

void arm_device_factor_sign(Invocation& call, AppHandle&) {
  ArgReader args(call.command, call.args);
  auto nonce = args.text("nonceB64url");
  if (!nonce) {
    call.responder.reject_text(nonce.error().message);
    return;
  }
  call.responder.reject_text(not_available_text(call.command));
}

void arm_device_factor_public_key(Invocation& call, AppHandle&) {
  call.responder.reject_text(not_available_text(call.command));
}

}  // namespace lm::app
