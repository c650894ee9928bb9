#include "src/commands/env_config.h"

#include <gtest/gtest.h>

#include "lm-core/environment.h"

namespace lm::app {
namespace {

TEST(EnvConfig, EveryNameOfTheListGivesItsRowWithFiveMembersInByteOrder) {
  struct Case {
    std::string_view name, environment;
  };
  const Case kCases[] = {
      {"production", "production"}, {"prod", "production"},       {" PRODUCTION\n", "production"},
      {"dev", "development"},       {"DEV", "development"},        {"development", "development"},
      {"staging", "staging"},       {"preprod", "preprod"},        {"preproduction", "preprod"},
      {"local", "local"},           {"", "production"},            {"\u3000", "production"},
      {"pre-prod", "production"},   {"localhost", "production"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    json::Generic cfg = env_config(c.name);
    std::string text = json::write(cfg);
    auto row = core::endpoints_for(core::parse_environment(c.name));
    std::string want = "{\"API_BASE_URL\":\"" + row.api_base_url + "\",\"ENVIRONMENT\":\"" +
                       std::string(c.environment) + "\",\"GOOGLE_CLIENT_ID\":\"" + row.google_client_id +
                       "\",\"IS_DESKTOP\":true,\"WEB_APP_URL\":\"" + row.web_app_url + "\"}";
    EXPECT_EQ(text, want);
  }
  EXPECT_EQ(json::write(env_config("local")),
            "{\"API_BASE_URL\":\"http://127.0.0.1:8787\",\"ENVIRONMENT\":\"local\",\"GOOGLE_CLIENT_ID\":\"" +
                core::endpoints_for(core::DeployEnvironment::kProd).google_client_id +
                "\",\"IS_DESKTOP\":true,\"WEB_APP_URL\":\"http://127.0.0.1:5173\"}");
}

}  // namespace
}  // namespace lm::app
