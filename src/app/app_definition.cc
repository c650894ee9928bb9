#include "src/app/app_definition.h"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "lm-core/environment.h"
#include "platform/shell.h"
#include "src/app/shell_settings.h"
#include "src/capability/capability.h"

namespace lm::app {
namespace {

constexpr std::string_view kIdentifier = "org.loamstead.app";
constexpr std::string_view kProductName = "Loamstead";
constexpr std::string_view kVersion = kAppVersion;
constexpr std::string_view kDevUrl = "http://localhost:3001/";
// The shell's IPC origin in its plain-http form, kept in connect-src as the web interface
// expects it.
constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The host of an API base URL ("https://api.loamstead.app" -> "api.loamstead.app").
std::string api_host(core::DeployEnvironment env) {
  std::string url = core::api_base_url(env);
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of(":/", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The application icon at 16, 24, 32, 48, 64, 128 and 256 pixels (app/icons/), and the raw
// pixels of its 16-pixel image (four bytes a pixel, straight alpha), the default window icon.
#include "src/app/app_icons.inc"

json::Value deep_link_settings() {
  json::Value desktop = json::Value::object();
  desktop["schemes"] = json::Value::array({"loamstead"});
  json::Value mobile_entry = json::Value::object();
  mobile_entry["host"] = std::string(settings::kRootDomain);
  mobile_entry["pathPrefix"] = json::Value::array({"/open", "/auth-callback"});
  json::Value out = json::Value::object();
  out["desktop"] = std::move(desktop);
  out["mobile"] = json::Value::array({std::move(mobile_entry)});
  return out;
}

[[nodiscard]] Result<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty() || (text.size() > 1 && text[0] == '0'))
    return fail(ErrorCode::kInvalidArgument, "bad number");
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size())
    return fail(ErrorCode::kInvalidArgument, "bad number");
  return value;
}

} // namespace

std::string content_security_policy() {
  using core::DeployEnvironment;
  const std::string prod = api_host(DeployEnvironment::kProd);
  const std::string dev = api_host(DeployEnvironment::kDev);
  const std::string staging = api_host(DeployEnvironment::kStaging);
  const std::string preprod = api_host(DeployEnvironment::kPreprod);

  std::string connect = fmt::format("connect-src 'self' ipc: {}", kIpcOrigin);
  for (std::string_view host : {std::string_view(prod), std::string_view(dev),
                                std::string_view(staging), settings::kContainerHostProd,
                                settings::kContainerHostDev, settings::kContainerHostStaging}) {
    connect += fmt::format(" https://{0} wss://{0}", host);
  }
  connect += fmt::format(" https://{}", settings::kGoogleAccountsHost);
  std::string frame = fmt::format("frame-src 'self' https://{} https://{} https://{} https://{}",
                                  prod, dev, staging, preprod);

  const std::array<std::string, 7> directives = {
      "default-src 'self'",
      "script-src 'self'",
      "style-src 'self' 'unsafe-inline'",
      connect,
      frame,
      "img-src 'self' data: https:",
      "font-src 'self' data:",
  };
  return fmt::format("{}", fmt::join(directives, "; "));
}

platform::AppConfiguration build_configuration() {
  platform::AppConfiguration config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);

  platform::WindowSettings main;
  main.label = "main";
  main.url = "index.html";
  main.title = std::string(kProductName);
  main.width = 1280;
  main.height = 800;
  main.center = true;
  config.windows = {main};

  config.security.csp = content_security_policy();
  config.security.dev_csp.reset();
  config.security.disable_csp_modification = true;

  config.dev_url = std::string(kDevUrl);
  config.frontend_dist = "../dist";
  config.icon = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                 "icons/icon.ico"};
  config.plugins.emplace("deep-link", deep_link_settings());
  return config;
}

Result<platform::SemVer> parse_semver(std::string_view text) {
  platform::SemVer v;
  std::string_view core = text;
  if (std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty()) return fail(ErrorCode::kInvalidArgument, "version: empty build part");
  }
  if (std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) return fail(ErrorCode::kInvalidArgument, "version: empty pre-release part");
  }
  std::array<std::uint64_t*, 3> parts = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::size_t dot = core.find('.');
    std::string_view piece = i + 1 < parts.size() ? core.substr(0, dot) : core;
    if (i + 1 < parts.size() && dot == std::string_view::npos) {
      return fail(ErrorCode::kInvalidArgument, "version: expected MAJOR.MINOR.PATCH: ", text);
    }
    auto n = parse_number(piece);
    if (!n) return fail(ErrorCode::kInvalidArgument, "version: expected MAJOR.MINOR.PATCH: ", text);
    *parts[i] = *n;
    if (i + 1 < parts.size()) core = core.substr(dot + 1);
  }
  return v;
}

platform::RgbaImage default_window_icon() {
  return {kDefaultIcon, 16, 16};
}

Result<platform::AppContext> build_app_context(platform::EmbeddedAssets assets) {
  platform::AppContext context;
  context.config = build_configuration();
  context.assets = std::make_unique<platform::AssetStore>(assets);
  LM_TRY_ASSIGN(platform::SemVer version, parse_semver(kVersion), "package version");
  context.package = {std::string(kProductName), version, std::string(settings::kPublisher),
                     fmt::format("{} - {}", kProductName, settings::kSlogan), "loamstead-app"};
  context.default_window_icon = default_window_icon();
  context.window_icon_pngs = {kIconPng16, kIconPng24,  kIconPng32, kIconPng48,
                              kIconPng64, kIconPng128, kIconPng256};
  // Every "plugin:" call is checked against the capability. The shell hands over calls of the
  // application's own pages only, so each call is a local one; its web view carries the
  // window's label.
  context.plugin_authority =
      [capability = app_capability()](const platform::PageCall& call) -> Result<void> {
    LM_TRY(
        admit_plugin_call(*capability, call.command, {call.window_label, call.window_label, true}));
    return {};
  };
  return context;
}

} // namespace lm::app
