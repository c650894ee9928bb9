#include "src/commands/env_config.h"

#include "lm-core/environment.h"

namespace lm::app {

json::Generic env_config(std::string_view environment_name) {
  core::EnvironmentEndpoints row = core::endpoints_for(core::parse_environment(environment_name));
  json::Generic out = json::Generic::object();
  out["API_BASE_URL"] = row.api_base_url;
  out["WEB_APP_URL"] = row.web_app_url;
  out["ENVIRONMENT"] = row.environment;
  out["GOOGLE_CLIENT_ID"] = row.google_client_id;
  out["IS_DESKTOP"] = true;
  return out;
}

} // namespace lm::app
