#include "src/commands/env_config.h"

#include "base/json/writer.h"
#include "lm-core/environment.h"

namespace lm::app {

std::string env_config(std::string_view environment_name) {
  core::EnvironmentEndpoints row = core::endpoints_for(core::parse_environment(environment_name));
  std::string out;
  json::Writer w(out);
  w.open_object();
  w.field("API_BASE_URL", row.api_base_url);
  w.field("ENVIRONMENT", row.environment);
  w.field("GOOGLE_CLIENT_ID", row.google_client_id);
  w.field("IS_DESKTOP", true);
  w.field("WEB_APP_URL", row.web_app_url);
  w.close_object();
  return out;
}

} // namespace lm::app
