// Arms of the device-factor commands: device_factor_sign reads its nonce through its table (a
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
constexpr page_args::Table kDeviceFactorSign{
    page_args::key("nonceB64url", &DeviceFactorSignArgs::nonce_b64url, json::read_text),
};

} // namespace

void arm_device_factor_sign(Invocation& call, AppHandle& app) {
  with_args(call, app, kDeviceFactorSign, [&](auto& a) {
    auto signature =
        device_factor::sign_nonce(device_factor::services_of(app.platform), a.nonce_b64url);
    answer(call.reply, signature.map([](const std::string& s) { return json::quote(s); }));
  });
}

void arm_device_factor_public_key(Invocation& call, AppHandle& app) {
  answer(call.reply, device_factor::public_key_record(device_factor::services_of(app.platform)));
}

} // namespace lm::app
