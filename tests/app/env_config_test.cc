#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/commands/env_config.h"

namespace lm::app {
namespace {

struct Written {
  std::string api, web, environment, client;
};

// Reads the five members back out of the written text; fails the test when the text is not
// exactly the five members in byte order with IS_DESKTOP true.
Written read_back(std::string_view name) {
  const std::string text = env_config(name);
  static const std::regex kShape(
      R"re(\{"API_BASE_URL":"([^"]*)","ENVIRONMENT":"([^"]*)","GOOGLE_CLIENT_ID":"([^"]*)","IS_DESKTOP":true,"WEB_APP_URL":"([^"]*)"\})re");
  std::smatch m;
  EXPECT_TRUE(std::regex_match(text, m, kShape)) << text;
  if (m.size() != 5) return {};
  return {m[1].str(), m[4].str(), m[2].str(), m[3].str()};
}

TEST(EnvConfig, EachNameGivesTheEnvironmentOfItsRow) {
  struct Case {
    std::string_view name, environment;
  };
  const Case kCases[] = {
      {"production", "production"},
      {"prod", "production"},
      {" PRODUCTION\n", "production"},
      {"dev", "development"},
      {"DEV", "development"},
      {"development", "development"},
      {"staging", "staging"},
      {"preprod", "preprod"},
      {"preproduction", "preprod"},
      {"local", "local"},
      {"", "production"},
      {"\u3000", "production"},
      {"pre-prod", "production"},
      {"localhost", "production"},
      {"prod1", "production"},
      {"stage", "production"},
      {"PRODUCT\u0130ON", "production"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_back(c.name).environment, c.environment);
  }
}

TEST(EnvConfig, LocalIsLoopbackHttpAndEveryOtherRowIsHttpsWithoutPortOrPath) {
  const Written local = read_back("local");
  EXPECT_EQ(local.api, "http://127.0.0.1:8787");
  EXPECT_EQ(local.web, "http://127.0.0.1:5173");
  // A scheme, "://" and a host: no port, no path, no trailing slash.
  static const std::regex kHttpsHost(R"(https://[A-Za-z0-9.-]+)");
  std::vector<std::string> apis;
  for (std::string_view name : {"dev", "staging", "preprod", "production"}) {
    SCOPED_TRACE(name);
    const Written w = read_back(name);
    EXPECT_TRUE(std::regex_match(w.api, kHttpsHost)) << w.api;
    EXPECT_TRUE(std::regex_match(w.web, kHttpsHost)) << w.web;
    EXPECT_NE(w.api, w.web);
    apis.push_back(w.api);
  }
  // Each deployment has an API host of its own.
  std::sort(apis.begin(), apis.end());
  EXPECT_EQ(std::adjacent_find(apis.begin(), apis.end()), apis.end());
}

TEST(EnvConfig, OnlyDevelopmentHasAClientIdentifierOfItsOwn) {
  const std::string production = read_back("production").client;
  EXPECT_FALSE(production.empty());
  EXPECT_NE(read_back("dev").client, production);
  EXPECT_FALSE(read_back("dev").client.empty());
  for (std::string_view name : {"staging", "preprod", "local", "unknown"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_back(name).client, production);
  }
}

} // namespace
} // namespace lm::app
