#include "src/app/app_context.h"

#include <gtest/gtest.h>

#include "lm-core/environment.h"

namespace lm::app {
namespace {

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    out.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + sep.size();
  }
}

std::string host_of(core::DeployEnvironment env) {
  std::string url = core::api_base_url(env);
  return url.substr(url.find("://") + 3);
}

TEST(ContentSecurityPolicy, HasTheSevenDirectivesWithTheirSourcesInOrder) {
  std::string csp = content_security_policy();
  EXPECT_TRUE(csp.starts_with("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                              "connect-src 'self' ipc:"));
  EXPECT_TRUE(csp.ends_with("img-src 'self' data: https:; font-src 'self' data:"));
  std::vector<std::string> directives = split(csp, "; ");
  ASSERT_EQ(directives.size(), 7u);
  const char* kNames[] = {"default-src", "script-src", "style-src", "connect-src", "frame-src", "img-src", "font-src"};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_TRUE(directives[i].starts_with(std::string(kNames[i]) + " ")) << directives[i];
    EXPECT_EQ(directives[i].find(';'), std::string::npos);
    EXPECT_EQ(directives[i].find("  "), std::string::npos);
  }

  using core::DeployEnvironment;
  std::vector<std::string> connect = split(directives[3], " ");
  ASSERT_EQ(connect.size(), 1u + 3 + 12 + 1);
  EXPECT_EQ(connect[1], "'self'");
  EXPECT_EQ(connect[2], "ipc:");
  EXPECT_EQ(connect[3], "http://ipc.localhost");
  const DeployEnvironment kConnectApis[] = {DeployEnvironment::kProd, DeployEnvironment::kDev,
                                            DeployEnvironment::kStaging};
  for (std::size_t pair = 0; pair < 6; ++pair) {
    const std::string& https = connect[4 + 2 * pair];
    const std::string& wss = connect[5 + 2 * pair];
    ASSERT_TRUE(https.starts_with("https://")) << https;
    ASSERT_TRUE(wss.starts_with("wss://")) << wss;
    std::string host = https.substr(8);
    EXPECT_EQ(wss.substr(6), host);
    EXPECT_EQ(host.find_first_of(":/"), std::string::npos) << "host alone: " << host;
    if (pair < 3) {
      EXPECT_EQ(host, host_of(kConnectApis[pair]));
    }
    EXPECT_NE(host, host_of(DeployEnvironment::kPreprod)) << "connect-src names no pre-production host";
  }
  EXPECT_TRUE(connect.back().starts_with("https://"));

  EXPECT_EQ(directives[4], "frame-src 'self' https://" + host_of(DeployEnvironment::kProd) + " https://" +
                               host_of(DeployEnvironment::kDev) + " https://" +
                               host_of(DeployEnvironment::kStaging) + " https://" +
                               host_of(DeployEnvironment::kPreprod));
}

TEST(Configuration, MainWindowDiffersFromTheShellDefaultsInTitleSizeAndCentring) {
  platform::AppConfiguration config = build_configuration();
  ASSERT_EQ(config.windows.size(), 1u);
  platform::WindowSettings main = config.windows[0];
  const platform::WindowSettings defaults;
  EXPECT_EQ(main.label, defaults.label);
  EXPECT_EQ(main.url, defaults.url);
  EXPECT_EQ(main.title, "Loamstead");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_TRUE(main.center);
  EXPECT_NE(main.title, defaults.title);
  EXPECT_NE(main.width, defaults.width);
  EXPECT_NE(main.height, defaults.height);
  EXPECT_NE(main.center, defaults.center);
  main.title = defaults.title;
  main.width = defaults.width;
  main.height = defaults.height;
  main.center = defaults.center;
  EXPECT_EQ(main, defaults) << "every other window setting stays at the shell's default";

  EXPECT_EQ(config.identifier, "org.loamstead.app");
  EXPECT_EQ(config.product_name, "Loamstead");
  EXPECT_EQ(config.version, "1.0.0");
  EXPECT_EQ(config.security.csp, content_security_policy());
  EXPECT_FALSE(config.security.dev_csp.has_value());
  EXPECT_TRUE(config.security.disable_csp_modification);
  EXPECT_EQ(config.dev_url, "http://localhost:3001/");
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                   "icons/icon.icns", "icons/icon.ico"}));
}

TEST(Configuration, DeepLinkSettingsNameTheSchemeAndTheTwoMobilePrefixes) {
  platform::AppConfiguration config = build_configuration();
  ASSERT_EQ(config.plugins.size(), 1u);
  const json::Value& s = config.plugins.at("deep-link");
  ASSERT_TRUE(s.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : s.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"desktop", "mobile"}));
  EXPECT_EQ(json::write(s["desktop"]), R"({"schemes":["loamstead"]})");
  ASSERT_TRUE(s["mobile"].is_array());
  ASSERT_EQ(s["mobile"].size(), 1u);
  EXPECT_TRUE(s["mobile"][0]["host"].is_string());
  EXPECT_EQ(json::write(s["mobile"][0]["pathPrefix"]), R"(["/open","/auth-callback"])");
}

TEST(Package, VersionIsSemanticOnePointZeroWithoutPreRelease) {
  auto context = build_app_context({});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->package.version, (platform::SemVer{1, 0, 0, "", ""}));
  EXPECT_EQ(context->package.name, "Loamstead");
  EXPECT_EQ(context->package.package_name, "loamstead-app");
  EXPECT_TRUE(context->package.description.starts_with("Loamstead - "));
  EXPECT_FALSE(context->package.authors.empty());
  ASSERT_NE(context->assets, nullptr);

  struct Case {
    std::string_view text;
    bool ok;
    platform::SemVer want;
  };
  const Case kCases[] = {
      {"1.0.0", true, {1, 0, 0, "", ""}},
      {"10.20.30-rc.1+build.5", true, {10, 20, 30, "rc.1", "build.5"}},
      {"0.0.1+b", true, {0, 0, 1, "", "b"}},
      {"1.0", false, {}},
      {"1.0.0.0", false, {}},
      {"01.0.0", false, {}},
      {"1.0.0-", false, {}},
      {"1.0.0+", false, {}},
      {"a.b.c", false, {}},
      {"", false, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = parse_semver(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    if (v && c.ok) {
      EXPECT_EQ(*v, c.want);
    }
  }
}

TEST(Package, DefaultWindowIconIsSixteenBySixteenRgbaReferencedInPlace) {
  platform::RgbaImage icon = default_window_icon();
  EXPECT_EQ(icon.width, 16u);
  EXPECT_EQ(icon.height, 16u);
  EXPECT_EQ(icon.rgba.size(), 1024u);
  EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data()) << "the same constant bytes every time";
  auto context = build_app_context({});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->default_window_icon.rgba.data(), icon.rgba.data());
}

}  // namespace
}  // namespace lm::app
