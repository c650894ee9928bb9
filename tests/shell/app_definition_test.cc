#include <gtest/gtest.h>

#include "lm-core/environment.h"
#include "src/app/app_definition.h"

namespace lm::app {
namespace {

TEST(ContentSecurityPolicy, IsExactlyTheConfiguredPolicyOfThisBuildsHosts) {
  // The default build settings' hosts (cmake/LmSettings.cmake).
  const std::string kGolden =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
      "connect-src 'self' ipc: http://ipc.localhost "
      "https://api.loamstead.app wss://api.loamstead.app "
      "https://api.dev.loamstead.app wss://api.dev.loamstead.app "
      "https://api.staging.loamstead.app wss://api.staging.loamstead.app "
      "https://containers.loamstead.app wss://containers.loamstead.app "
      "https://containers.dev.loamstead.app wss://containers.dev.loamstead.app "
      "https://containers.staging.loamstead.app wss://containers.staging.loamstead.app "
      "https://accounts.google.com; "
      "frame-src 'self' https://api.loamstead.app https://api.dev.loamstead.app "
      "https://api.staging.loamstead.app https://api.preprod.loamstead.app; "
      "img-src 'self' data: https:; font-src 'self' data:";
  EXPECT_EQ(content_security_policy(), kGolden);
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
  EXPECT_EQ(config.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                   "icons/128x128@2x.png", "icons/icon.icns",
                                                   "icons/icon.ico"}));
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
  EXPECT_EQ(default_window_icon().rgba.data(), icon.rgba.data())
      << "the same constant bytes every time";
  auto context = build_app_context({});
  ASSERT_TRUE(context);
  EXPECT_EQ(context->default_window_icon.rgba.data(), icon.rgba.data());
}

} // namespace
} // namespace lm::app
