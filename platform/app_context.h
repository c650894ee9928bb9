// The application context the shell is started with: who the application is, how its window
// looks, the pages' security policy, the embedded web files and the plugin-call authority.
// Built once at start-up (by the application) and moved whole into the shell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json/json.h"
#include "platform/embedded_assets.h"

namespace lm::platform {

struct PageCall;

// One window of the configuration. Default-constructed, it holds the shell's defaults.
struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html"; // app-relative page served from the embedded files
  std::string title = "Loamstead shell";
  double width = 800;
  double height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool visible = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;

  friend bool operator==(const WindowSettings&, const WindowSettings&) = default;
};

struct SecuritySettings {
  std::string csp;                      // sent, exactly as written, on every HTML response
  std::optional<std::string> dev_csp;   // development-only policy
  bool disable_csp_modification = true; // no nonce or hash source is ever added to `csp`
};

struct AppConfiguration {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::vector<WindowSettings> windows;
  SecuritySettings security;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icon;
  std::unordered_map<std::string, json::Value> plugins; // plugin name -> its settings
};

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

struct PackageDescription {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// An RGBA image (4 bytes a pixel, straight alpha, rows from the top) referenced in place.
struct RgbaImage {
  std::span<const std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct AppContext {
  AppConfiguration config;
  PackageDescription package;
  RgbaImage default_window_icon;
  // The application icon as PNG files at the sizes it has (16 to 256 pixels), referenced in
  // place; the windows carry all of them.
  std::vector<std::span<const std::uint8_t>> window_icon_pngs;
  std::unique_ptr<AssetStore> assets;
  // Admission of "plugin:" calls; empty admits every call of a registered plugin.
  std::function<Result<void>(const PageCall& call)> plugin_authority;
};

} // namespace lm::platform
