#include <gtest/gtest.h>

#include "lm-core/environment.h"

namespace lm::core {
namespace {

TEST(ParseEnvironment, NamesTrimmingAndCase) {
  using E = DeployEnvironment;
  struct Case {
    std::string_view name;
    std::optional<E> want;
  };
  const Case kCases[] = {
      {"production", E::kProd},
      {"PrOdUcTiOn", E::kProd},
      {" \t\nproduction\r\n", E::kProd},
      {"prod", E::kProd},
      {"DEV", E::kDev},
      {"development", E::kDev},
      {"staging", E::kStaging},
      {"preprod", E::kPreprod},
      {"PREPRODUCTION", E::kPreprod},
      {"local", E::kLocal},
      {"\u3000local\u00a0", E::kLocal},
      {"pre-prod", std::nullopt},
      {"prod1", std::nullopt},
      {"stage", std::nullopt},
      {"localhost", std::nullopt},
      {"pro duction", std::nullopt},
      {"PRODUCT\u0130ON", std::nullopt}, // dotted capital I: only A-Z are lower-cased
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\u3000", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_environment(c.name), c.want);
  }
}

TEST(Endpoints, LocalIsLoopbackHttpEveryOtherRowHttpsWithoutPort) {
  EXPECT_EQ(api_base_url(DeployEnvironment::kLocal), "http://127.0.0.1:8787");
  EXPECT_EQ(endpoints_for(DeployEnvironment::kLocal).web_app_url, "http://127.0.0.1:5173");
  for (auto env : {DeployEnvironment::kDev, DeployEnvironment::kStaging,
                   DeployEnvironment::kPreprod, DeployEnvironment::kProd}) {
    auto row = endpoints_for(env);
    EXPECT_EQ(row.api_base_url.rfind("https://", 0), 0u);
    EXPECT_EQ(row.api_base_url.find(':', 6), std::string::npos);
    EXPECT_NE(row.api_base_url.back(), '/');
    EXPECT_EQ(row.web_app_url.rfind("https://", 0), 0u);
    EXPECT_EQ(row.google_client_id.size(), 72u);
  }
  EXPECT_EQ(api_base_url(std::nullopt), api_base_url(DeployEnvironment::kProd));
  EXPECT_NE(endpoints_for(DeployEnvironment::kDev).google_client_id,
            endpoints_for(DeployEnvironment::kProd).google_client_id);
  EXPECT_EQ(endpoints_for(DeployEnvironment::kStaging).google_client_id,
            endpoints_for(DeployEnvironment::kProd).google_client_id);
}

} // namespace
} // namespace lm::core
