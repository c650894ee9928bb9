#include "src/capability/capability.h"

#include <algorithm>
#include <array>

#include "lm-core/deploy_settings.h"
#include "platform/url_opener.h"
#include "src/capability/glob.h"

namespace lm::app {
namespace {

// The granted commands per plugin, each list in byte order.
struct PluginGrants {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

const std::vector<PluginGrants>& granted_commands() {
  static const std::vector<PluginGrants> kGrants = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "shell_version", "version"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs",
       {"copy_file",
        "create",
        "exists",
        "fstat",
        "ftruncate",
        "lstat",
        "mkdir",
        "open",
        "read",
        "read_dir",
        "read_file",
        "read_text_file",
        "read_text_file_lines",
        "read_text_file_lines_next",
        "remove",
        "rename",
        "seek",
        "stat",
        "truncate",
        "unwatch",
        "watch",
        "write",
        "write_file",
        "write_text_file"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"}},
      {"opener", {"open_url"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size"}},
      {"window-state", {"filename", "restore_state", "save_window_state"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"}},
  };
  return kGrants;
}

constexpr std::string_view kOpenUrlKey = "plugin:opener|open_url";
constexpr std::uint64_t kOpenerScope = 1;

constexpr std::array<std::string_view, 10> kAppFolderPaths = {
    "$APPCONFIG",       "$APPCONFIG/**", "$APPDATA",     "$APPDATA/**", "$APPLOCALDATA",
    "$APPLOCALDATA/**", "$APPCACHE",     "$APPCACHE/**", "$APPLOG",     "$APPLOG/**"};

json::Generic one_member(std::string_view key, std::string value) {
  json::Generic out = json::Generic::object();
  out[std::string(key)] = std::move(value);
  return out;
}

bool any_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::ranges::any_of(patterns,
                             [label](const std::string& p) { return glob_match(p, label); });
}

} // namespace

OpenerHosts opener_hosts_from_settings() {
  using namespace core::settings;
  return {std::string(kWebHostProd), std::string(kWebHostDev), std::string(kWebHostStaging),
          std::string(kWebHostPreprod), std::string(kGoogleAccountsHost)};
}

ResolvedCapability build_capability(const OpenerHosts& hosts) {
  ResolvedCapability cap;
  for (const auto& group : granted_commands()) {
    for (std::string_view command : group.commands) {
      std::string key = "plugin:" + std::string(group.plugin) + "|" + std::string(command);
      GrantEntry entry;
      entry.window_patterns = {"main"};
      if (key == kOpenUrlKey) entry.scope = kOpenerScope;
      cap.allowed[key] = {entry};
    }
  }
  Scope opener;
  for (const std::string* host : {&hosts.web_prod, &hosts.web_dev, &hosts.web_staging,
                                  &hosts.web_preprod, &hosts.google_accounts}) {
    opener.allow.push_back(one_member("url", "https://" + *host + "/*"));
  }
  opener.allow.push_back(one_member("url", "mailto:*"));
  cap.command_scopes[kOpenerScope] = std::move(opener);

  Scope fs;
  // Each granted folder permission set brings the ten entries once: two sets, twenty entries.
  for (int copy = 0; copy < 2; ++copy) {
    for (std::string_view path : kAppFolderPaths)
      fs.allow.push_back(one_member("path", std::string(path)));
  }
  cap.global_scopes["fs"] = std::move(fs);
  cap.app_command_check = false;
  return cap;
}

std::shared_ptr<const ResolvedCapability> app_capability() {
  static const std::shared_ptr<const ResolvedCapability> kCapability =
      std::make_shared<const ResolvedCapability>(build_capability(opener_hosts_from_settings()));
  return kCapability;
}

Result<const GrantEntry*> admit_plugin_call(const ResolvedCapability& capability,
                                            std::string_view key, const CallOrigin& origin) {
  auto refused = [&] {
    return fail(ErrorCode::kConfinement, "Command ", key, " not allowed by ACL");
  };
  if (auto denied = capability.denied.find(std::string(key)); denied != capability.denied.end()) {
    for (const auto& entry : denied->second) {
      if (any_matches(entry.window_patterns, origin.window_label) ||
          any_matches(entry.webview_patterns, origin.webview_label)) {
        return refused();
      }
    }
  }
  auto it = capability.allowed.find(std::string(key));
  if (it == capability.allowed.end()) return refused();
  for (const auto& entry : it->second) {
    bool origin_fits = entry.origin == OriginKind::kLocal ? origin.local_page : !origin.local_page;
    if (!origin_fits) continue;
    if (any_matches(entry.window_patterns, origin.window_label) ||
        any_matches(entry.webview_patterns, origin.webview_label)) {
      return &entry;
    }
  }
  return refused();
}

Result<void> check_open_url(const ResolvedCapability& capability, const GrantEntry& entry,
                            std::string_view url, std::optional<std::string_view> with) {
  // Refused before any matching: an over-long address would only cost time and memory, and a
  // handler must never see control characters, blanks or a mail attachment.
  LM_TRY(platform::vet_url_for_handler(url));
  auto matches = [url](const std::vector<json::Generic>& entries) {
    return std::ranges::any_of(entries, [&url](const json::Generic& e) {
      auto it = e.find("url");
      return it != e.end() && it->is_string() && glob_match(it->get<std::string>(), url);
    });
  };
  if (entry.scope) {
    auto scope = capability.command_scopes.find(*entry.scope);
    if (scope != capability.command_scopes.end() && !matches(scope->second.deny) &&
        matches(scope->second.allow)) {
      return {};
    }
  }
  if (with) return fail(ErrorCode::kConfinement, "Not allowed to open url ", url, " with ", *with);
  return fail(ErrorCode::kConfinement, "Not allowed to open url ", url);
}

} // namespace lm::app
